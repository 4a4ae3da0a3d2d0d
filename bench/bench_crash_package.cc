// Packaging a crash report for the legacy upload against the bare cost of
// gzip-writing the same files with zlib. The report is a realistic one:
// metadata, the binary images of a large process, a signal file whose deep
// threads file has every thread's frames, full log and key files and recorded
// errors. Our side runs the packaging operation (read each file, gzip it to
// its ".gz" copy, read that back into the multipart body, write the package
// file); the baseline reads each file and gzip-writes it with gzopen, gzwrite
// and gzclose at the same level. Both run in the same process and file
// system, alternately, a round each; medians are compared.
//
// Prints `ratio crash_package_vs_gzip = X` (our time over the baseline's),
// then the raw figures.
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crash/report/CRSFileManager.h"
#include "crash/report/CRSInternalReport.h"
#include "crash/upload/CRSPackageReportOperation.h"
#include "support/Median.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
const std::string kReportID = "0123456789abcdef0123456789abcdef";

std::mt19937_64 randomBits(42);

std::string decimal(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof(buffer), "%llu", static_cast<unsigned long long>(value));
  return buffer;
}

std::string hexText(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

void write(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// The files of one report, as the crash-time writers lay them out.
void writeReport(const std::string& dir) {
  fs::create_directories(dir);
  write(dir + "/metadata.crsrecord",
        R"({"identity":{"generator":"Rarivuviduv iOS SDK/7.3.0","display_version":"7.3.0",)"
        R"("build_version":"7.3.0","started_at":1765000000,"session_id":")" +
            kReportID +
            R"(","install_id":"7F3A2C1E-0B4D-4E8F-9A6B-1C2D3E4F5A6B","install_id_source":"new","beta_token":""}})"
            "\n"
            R"({"host":{"model":"x86_64","machine":"x86_64","cpu":"x86_64","os_build_version":)"
            R"("#1 SMP PREEMPT_DYNAMIC","os_display_version":"6.1.0","platform":"ios","locale":"en_GB"}})"
            "\n"
            R"({"application":{"bundle_id":"zoz.tessera.camera","custom_bundle_id":null,"build_version":"42",)"
            R"("display_version":"4.2","extension_id":null}})"
            "\n");

  std::string images;
  for (int i = 0; i < 400; ++i) {
    uint64_t base = 0x7f0000000000ull + static_cast<uint64_t>(i) * 0x200000ull;
    images += R"({"load":{"uuid":")" + hexText(std::to_string(randomBits())).substr(0, 32) + R"(","base":)" +
              decimal(base) + R"(,"size":)" + decimal(0x100000 + (randomBits() & 0xfffff)) +
              R"(,"name":"/usr/lib/x86_64-linux-gnu/libexample)" + std::to_string(i) + R"(.so.1"}})" "\n";
  }
  write(dir + "/binary_images.crsrecord", images);

  std::string threads =
      R"({"signal":{"number":11,"code":1,"address":0,"name":"SIGSEGV","code_name":"SEGV_MAPERR",)"
      R"("time":1765000100}})"
      "\n";
  std::string symbolicated = "{\"threads\":[";
  threads += "{\"threads\":[";
  for (int t = 0; t < 24; ++t) {
    threads += (t ? ",{" : "{");
    threads += R"("crashed":)" + std::string(t == 0 ? "true" : "false") + R"(,"stacktrace":[)";
    symbolicated += (t ? ",[" : "[");
    for (int f = 0; f < 96; ++f) {
      uint64_t address = 0x7f0000000000ull + (randomBits() & 0x3ffffffffull);
      if (f) {
        threads += ',';
        symbolicated += ',';
      }
      threads += decimal(address);
      symbolicated += R"({"symbol":"tessera::imaging::Filter::renderFrame)" +
                      std::to_string(f % 17) + R"x(()","offset":)x" + std::to_string(randomBits() & 0xfff) +
                      R"(,"library":"libtessera)" + std::to_string(f % 9) + R"(.so"})";
    }
    threads += R"(],"registers":{"rip":)" + decimal(randomBits()) + R"(,"rsp":)" + decimal(randomBits()) + "}}";
    symbolicated += "]";
  }
  threads += "]}\n";
  symbolicated += "]}\n";
  write(dir + "/signal.crsrecord", threads);
  write(dir + "/signal.crsrecord.symbolicated", symbolicated);

  // Full logs: the log buffer (64,000 bytes) in both halves.
  for (const char* name : {"log_a.crsrecord", "log_b.crsrecord"}) {
    std::string log;
    for (int i = 0; log.size() < 64000; ++i) {
      log += R"({"log":{"msg":")" +
             hexText("camera frame " + std::to_string(i) + " dropped; pipeline busy, pixel size " +
                     std::to_string(i % 40) + ", shape hexagons") +
             R"(","time":)" + std::to_string(1765000000000ull + static_cast<uint64_t>(i) * 37) + "}}\n";
    }
    write(dir + "/" + name, log);
  }
  std::string keys;
  for (int i = 0; i < 64; ++i)
    keys += R"({"kv":{"key":")" + hexText("setting." + std::to_string(i)) + R"(","value":")" +
            hexText("value-" + std::to_string(randomBits() % 100000)) + "\"}}\n";
  write(dir + "/user_compacted_kv.crsrecord", keys);
  std::string errors;
  for (int i = 0; i < 8; ++i)
    errors += R"({"error":{"domain":")" + hexText("zoz.tessera.camera") + R"(","code":)" + std::to_string(i) +
              R"(,"time":1765000000,"stacktrace":[)" + decimal(randomBits()) + "," + decimal(randomBits()) + "]}}\n";
  write(dir + "/errors_a.crsrecord", errors);
}

using bench::median;

double oursRound(const std::shared_ptr<CRSFileManager>& files, const std::string& dir, uint64_t* packageBytes) {
  auto start = Clock::now();
  auto operation = std::make_shared<CRSPackageReportOperation>(
      std::shared_ptr<CRSInternalReport>(CRSInternalReport::reportWithPath(dir)), files, std::string("ORG-1"));
  operation->start();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!operation->finalPath()) {
    std::fprintf(stderr, "packaging failed\n");
    std::exit(1);
  }
  *packageBytes = fs::file_size(*operation->finalPath());
  fs::remove(*operation->finalPath());
  return ms;
}

double gzipRound(const std::string& dir, const std::string& out) {
  auto start = Clock::now();
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".gz") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gzFile file = gzopen((out + "/" + entry.path().filename().string() + ".gz").c_str(), "w");
    if (!file || gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())) != static_cast<int>(bytes.size()) ||
        gzclose(file) != Z_OK)
      std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace
}  // namespace tessera

int main() {
  using namespace tessera;
  char home[] = "/tmp/tessera-bench-package-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  setenv("TESSERA_HOME", home, 1);
  auto files = std::make_shared<CRSFileManager>(std::string(home) + "/root");
  if (!files->createReportDirectories()) return 1;
  const std::string dir = files->activePath() + "/" + kReportID;
  writeReport(dir);
  const std::string gzipDir = std::string(home) + "/gzip";
  fs::create_directories(gzipDir);
  uint64_t reportBytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) reportBytes += entry.file_size();

  uint64_t packageBytes = 0;
  oursRound(files, dir, &packageBytes);  // warm the files and the caches
  gzipRound(dir, gzipDir);
  std::vector<double> ours, gzip;
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(oursRound(files, dir, &packageBytes));
    gzip.push_back(gzipRound(dir, gzipDir));
  }
  const double oursMedian = median(ours);
  const double gzipMedian = median(gzip);
  std::printf("ratio crash_package_vs_gzip = %.3f\n", oursMedian / gzipMedian);
  std::printf("packaging: %.2f ms per report (%llu bytes in, a package of %llu bytes)\n", oursMedian,
              static_cast<unsigned long long>(reportBytes), static_cast<unsigned long long>(packageBytes));
  std::printf("gzip-writing the same files with zlib: %.2f ms per report\n", gzipMedian);
  std::printf("rounds: %d, medians shown\n", kRounds);
  fs::remove_all(home);
  return 0;
}
