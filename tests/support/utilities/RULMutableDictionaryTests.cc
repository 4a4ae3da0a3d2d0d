#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/utilities/RULMutableDictionary.h"

namespace tessera {
namespace {

using foundation::Value;

TEST(RULMutableDictionaryTest, ReadsSeeEveryEarlierWrite) {
  RULMutableDictionary<> dictionary;
  dictionary.setObject(Value(1), "a");
  EXPECT_EQ(dictionary.objectForKey("a"), Value(1));
  dictionary.setObjectForKeyedSubscript(Value("two"), "b");
  EXPECT_EQ(dictionary.objectForKeyedSubscript("b"), Value("two"));
  EXPECT_EQ(dictionary.count(), 2u);

  auto snapshot = dictionary.dictionary();
  dictionary.setObjectForKeyedSubscript(std::nullopt, "a");  // no object: the key goes
  dictionary.setObject(Value(3), "c");
  EXPECT_FALSE(dictionary.objectForKey("a").has_value());
  EXPECT_EQ(snapshot.size(), 2u);  // the snapshot does not follow later writes
  EXPECT_EQ(snapshot.at("a"), Value(1));
  EXPECT_EQ(dictionary.description(), "{b = two; c = 3; }");

  dictionary.removeObjectForKey("b");
  EXPECT_EQ(dictionary.count(), 1u);
  dictionary.removeAllObjects();
  EXPECT_EQ(dictionary.count(), 0u);
}

TEST(RULMutableDictionaryTest, WritesFromManyThreadsAllLand) {
  auto dictionary = std::make_unique<RULMutableDictionary<std::shared_ptr<int>>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        std::string key = std::to_string(t) + ":" + std::to_string(i);
        dictionary->setObject(std::make_shared<int>(i), key);
        // A write made on this thread is visible to its next read.
        auto read = dictionary->objectForKey(key);
        if (!read || **read != i) ADD_FAILURE() << key;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(dictionary->count(), 1000u);
  // Writes still queued when the dictionary goes away find their contents.
  for (int i = 0; i < 100; ++i) dictionary->setObject(std::make_shared<int>(i), std::to_string(i));
  dictionary->removeAllObjects();
  dictionary.reset();
}

}  // namespace
}  // namespace tessera
