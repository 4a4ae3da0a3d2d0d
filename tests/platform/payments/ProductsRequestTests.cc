/*
 * Runs product requests against a table of products that stands in as the store while a
 * ProductTableScope lives. A Listener turns each answer into text entries and then sets a signal;
 * tests that expect an answer wait for that signal before they read the entries. The table's own
 * record of requests shows whether a request asked at all, which silence at the delegate could not
 * prove.
 */
#include "platform/payments/ProductsRequest.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "tests/common/ProductTable.h"
#include "tests/common/Wait.h"

namespace tessera::payments {
namespace {

// Keeps what a request told it.
class Listener : public ProductsRequestDelegate {
 public:
  void productsRequest(ProductsRequest&, const ProductsResponse& response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& product : response.products) heard_.push_back("product:" + product->productIdentifier);
    for (const auto& identifier : response.invalidProductIdentifiers) heard_.push_back("invalid:" + identifier);
    // Set after the entries are added, so a test woken by it finds the whole answer.
    done_.set();
  }
  void requestDidFailWithError(ProductsRequest&, const foundation::Error& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.push_back("error:" + std::to_string(error.code()));
    done_.set();
  }
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can compare it while callbacks may still
    // add entries.
    return heard_;
  }
  test::Signal& done() { return done_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> heard_;
  test::Signal done_;
};

TEST(ProductsRequestTest, WithoutAStoreNoRequestCanBeMade) {
  // Holds only while no ProductTableScope is alive, so this test creates none.
  EXPECT_EQ(currentProductSource(), nullptr) << "this system has no store of its own";
  EXPECT_EQ(ProductsRequest::create({"coins"}), nullptr);
}

TEST(ProductsRequestTest, TheSourceAnswersKnownProductsAndNamesTheRestInvalid) {
  test::ProductTableScope store({test::product("coins", "0.99"), test::product("gold", "4.99")});
  auto listener = std::make_shared<Listener>();
  // The table has coins but not gems, so one answer carries both a product and an invalid
  // identifier.
  auto request = ProductsRequest::create({"coins", "gems"});
  ASSERT_NE(request, nullptr);
  request->setDelegate(listener);
  request->start();
  // The second start must add nothing: the table still counts one request.
  request->start();
  ASSERT_TRUE(listener->done().wait());
  EXPECT_EQ(listener->heard(), (std::vector<std::string>{"product:coins", "invalid:gems"}));
  EXPECT_EQ(store.table().requests().size(), 1u) << "a request asks once";
}

TEST(ProductsRequestTest, AFailureReachesTheDelegateAndACancelledRequestTellsNobody) {
  test::ProductTableScope store({test::product("coins", "0.99")});
  store.table().failWith(foundation::Error("store", 5));
  auto failing = std::make_shared<Listener>();
  auto request = ProductsRequest::create({"coins"});
  request->setDelegate(failing);
  request->start();
  ASSERT_TRUE(failing->done().wait());
  EXPECT_EQ(failing->heard(), std::vector<std::string>{"error:5"});

  // Clears the failure, so the silence checked below cannot come from the store still failing.
  store.table().failWith(std::nullopt);
  auto cancelled = std::make_shared<Listener>();
  auto second = ProductsRequest::create({"coins"});
  second->setDelegate(cancelled);
  // Cancelled before it starts, so the later start must not reach the table.
  second->cancel();
  second->start();
  auto gone = std::make_shared<Listener>();
  auto third = ProductsRequest::create({"coins"});
  third->setDelegate(gone);
  // Releases the test's only reference to the delegate while the request still has to start.
  gone.reset();
  // With the failing request already counted, this one brings the table's count to two.
  third->start();
  // The third request's answer goes nowhere; the table saw it asked.
  ASSERT_TRUE(test::waitUntil([&] { return store.table().requests().size() == 2; }));
  EXPECT_TRUE(cancelled->heard().empty()) << "a cancelled request never asks";
}

}  // namespace
}  // namespace tessera::payments
