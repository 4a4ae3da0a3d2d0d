/*
 * Emulates an installations HTTP service in process, with create, token-generation and delete
 * handlers over one in-memory map. Each handler takes the mutex, lets record() log the request and
 * perhaps answer it from the queue, then checks the API key, and only then touches the map. The
 * setters and getters take the same mutex, so a test can change or read state while requests
 * arrive. The constructor registers the handlers before starting the server and then publishes its
 * base URL in the environment.
 */
#include "tests/common/InstallationsTestServer.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tessera::test {

InstallationsTestServer::InstallationsTestServer(std::string projectID, std::string APIKey)
    : projectID_(std::move(projectID)), APIKey_(std::move(APIKey)) {
  // Capture group 1 is the project; the routes that append another group get the FID as group 2.
  const std::string prefix = "/v1/projects/([^/]+)/installations/";
  // Handlers copy this lambda because it is local to the constructor and they outlive it. On false
  // the 403 is already filled in, so the caller just returns.
  auto authorised = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Revavi-Api-Key") != APIKey_) {
      res.status = 403;
      res.set_content(R"({"error":{"code":403,"message":"API key not valid."}})", "application/json");
      return false;
    }
    return true;
  };

  http_.server().Post(prefix, [this, authorised](const httplib::Request& req, httplib::Response& res) {
    base::MutexLock lock(mutex_);
    // record() comes first, so requests with a wrong key are counted too, and a canned answer is
    // sent without a key check.
    if (record(Call::Create, req, res) || !authorised(req, res)) return;
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    // The order matters: parsing reports bad JSON as a discarded value instead of throwing, and
    // contains() must hold before the field is read.
    if (body.is_discarded() || !body.contains("fid") || !body["fid"].is_string() || req.matches[1] != projectID_) {
      res.status = 400;
      return;
    }
    Installation installation;
    installation.fid = assignedFID_.value_or(body["fid"].get<std::string>());
    installation.appId = body.value("appId", "");
    // One serial feeds both kinds of token, so no number repeats: a first creation yields
    // refresh-1 and token-2, and a following generate call token-3.
    installation.refreshToken = "refresh-" + std::to_string(++serial_);
    installation.authToken = "token-" + std::to_string(++serial_);
    if (req.has_header("x-revavi-ris-ios-iid-migration-auth")) {
      installation.migrationToken = req.get_header_value("x-revavi-ris-ios-iid-migration-auth");
    }
    // Creating an existing FID again replaces its entry, so the earlier refresh token then gets
    // 401.
    installations_[installation.fid] = installation;
    nlohmann::json answer = {{"name", "projects/" + projectID_ + "/installations/" + installation.fid},
                             {"fid", installation.fid},
                             {"refreshToken", installation.refreshToken},
                             {"authToken", {{"token", installation.authToken}, {"expiresIn", tokenLifetime_}}}};
    res.set_content(answer.dump(), "application/json");
  });

  // The installation a call names, when its refresh token is the one the
  // service issued: 404 for an unknown one, 401 for a wrong token (and then
  // the end of the map). Called with mutex_ held.
  auto installationFor = [this](const httplib::Request& req, httplib::Response& res) {
    mutex_.assertHeld();
    auto found = installations_.find(req.matches[2]);
    if (found == installations_.end()) {
      res.status = 404;
    } else if (req.get_header_value("Authorization") != "RIS_v2 " + found->second.refreshToken) {
      res.status = 401;
      found = installations_.end();
    }
    // The iterator is valid only while the caller keeps holding the mutex.
    return found;
  };

  http_.server().Post(prefix + "([^/]+)/authTokens:generate",
                      [this, authorised, installationFor](const httplib::Request& req, httplib::Response& res) {
                        base::MutexLock lock(mutex_);
                        if (record(Call::Generate, req, res) || !authorised(req, res)) return;
                        auto found = installationFor(req, res);
                        if (found == installations_.end()) return;
                        // Only the auth token changes; the refresh token stays valid for further
                        // calls.
                        found->second.authToken = "token-" + std::to_string(++serial_);
                        nlohmann::json answer = {{"token", found->second.authToken}, {"expiresIn", tokenLifetime_}};
                        res.set_content(answer.dump(), "application/json");
                      });

  http_.server().Delete(prefix + "([^/]+)/", [this, authorised, installationFor](const httplib::Request& req, httplib::Response& res) {
    base::MutexLock lock(mutex_);
    if (record(Call::Delete, req, res) || !authorised(req, res)) return;
    auto found = installationFor(req, res);
    if (found == installations_.end()) return;
    installations_.erase(found);
    res.set_content("{}", "application/json");
  });

  http_.start();
  setenv("TESSERA_SERVICES_BASE", http_.baseUrl().c_str(), 1);
}

InstallationsTestServer::~InstallationsTestServer() {
  http_.stop();
  unsetenv("TESSERA_SERVICES_BASE");
}

bool InstallationsTestServer::record(Call call, const httplib::Request& req, httplib::Response& res) {
  Exchange& exchange = exchanges_[call];
  ++exchange.count;
  exchange.headers.clear();
  // The target is a plain map, so of a repeated header only the last value iterated remains.
  for (const auto& [name, value] : req.headers) exchange.headers[name] = value;
  exchange.body = req.body;
  exchange.method = req.method;
  if (exchange.canned.empty()) return false;
  // Copied before the pop, which destroys the queue's front element.
  Canned answer = exchange.canned.front();
  exchange.canned.pop_front();
  res.status = answer.status;
  res.set_content(answer.body, "application/json");
  return true;
}

void InstallationsTestServer::enqueue(Call call, std::vector<Canned> answers) {
  base::MutexLock lock(mutex_);
  // Appended behind answers still waiting for this call.
  for (Canned& answer : answers) exchanges_[call].canned.push_back(std::move(answer));
}

void InstallationsTestServer::setTokenLifetime(std::string expiresIn) {
  base::MutexLock lock(mutex_);
  tokenLifetime_ = std::move(expiresIn);
}

// The value stays in force for every creation until changed; nullopt returns to the FID the client
// sends.
void InstallationsTestServer::setAssignedFID(std::optional<std::string> fid) {
  base::MutexLock lock(mutex_);
  assignedFID_ = std::move(fid);
}

void InstallationsTestServer::forget(const std::string& fid) {
  base::MutexLock lock(mutex_);
  installations_.erase(fid);
}

void InstallationsTestServer::revokeRefreshToken(const std::string& fid) {
  base::MutexLock lock(mutex_);
  // The count check keeps operator[] from adding an entry for an unknown FID. Afterwards a client
  // still sending refresh-1 gets 401, while a forgotten installation gives 404.
  if (installations_.count(fid)) installations_[fid].refreshToken = "revoked";
}

int InstallationsTestServer::requestCount(Call call) {
  base::MutexLock lock(mutex_);
  // Includes canned and rejected requests; a call not yet received gets a fresh entry and reads 0.
  return exchanges_[call].count;
}

std::map<std::string, InstallationsTestServer::Installation> InstallationsTestServer::installations() {
  base::MutexLock lock(mutex_);
  // Returns a copy, so the caller can inspect it after the lock is released.
  return installations_;
}

std::map<std::string, std::string> InstallationsTestServer::lastHeaders(Call call) {
  base::MutexLock lock(mutex_);
  return exchanges_[call].headers;
}

std::string InstallationsTestServer::lastBody(Call call) {
  base::MutexLock lock(mutex_);
  return exchanges_[call].body;
}

std::string InstallationsTestServer::lastMethod(Call call) {
  base::MutexLock lock(mutex_);
  return exchanges_[call].method;
}

}  // namespace tessera::test
