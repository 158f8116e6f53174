/*
 * Tests support::Mutex and support::RwLock, which own their data and hand it out only through
 * guards from lock, read and write. A lock or write guard destroyed while an exception unwinds
 * poisons its lock, and a read guard does not. Once poisoned, later attempts to lock throw
 * support::Panic, and the poison does not clear.
 */
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/mutex.hpp"
#include "support/panic.hpp"

namespace {

// Four threads each add 10000 through the guard, and a total of 40000 shows that no increment was
// lost.
TEST(Mutex, GuardsItsData) {
  support::Mutex<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i)
        ++*counter.lock();
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(*counter.lock(), 40000);
}

// The guard is destroyed while unwinding from the throw, which marks the poison. The half-written
// value stays in place.
TEST(Mutex, FailingHolderPoisonsForGood) {
  support::Mutex<std::string> text("a");
  EXPECT_THROW(
      {
        auto guard = text.lock();
        *guard = "half";
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(text.is_poisoned());
  EXPECT_THROW((void)text.lock(), support::Panic);
  EXPECT_THROW((void)text.lock(), support::Panic);  // stays poisoned
}

// Here the guard is gone before the throw, so the exception passing through afterwards leaves the
// lock usable.
TEST(Mutex, GuardDroppedNormallyDoesNotPoison) {
  support::Mutex<int> value(1);
  try {
    { auto guard = value.lock(); }
    throw std::runtime_error("after the guard");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(*value.lock(), 1);
}

// A read guard that unwinds leaves the lock usable, and several read guards may be held at once. A
// write guard that unwinds poisons both read and write.
TEST(RwLock, OnlyAFailingWriterPoisons) {
  support::RwLock<std::string> text("a");
  try {
    auto reader = text.read();
    throw std::runtime_error("reader fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(text.is_poisoned());
  {
    auto r1 = text.read();
    auto r2 = text.read();  // readers share
    EXPECT_EQ(*r1 + *r2, "aa");
  }
  try {
    auto writer = text.write();
    writer->append("b");
    throw std::runtime_error("writer fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(text.is_poisoned());
  EXPECT_THROW((void)text.read(), support::Panic);
  EXPECT_THROW((void)text.write(), support::Panic);
}

}  // namespace
