// What the connection builder refuses before it opens anything.

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../sdk/panic_text.hpp"
#include "src/module_bindings/contexts.hpp"

namespace {

namespace mb = chat_client::module_bindings;
using Builder = sdk::DbConnectionBuilder<mb::RemoteModule>;

// Exact panic text for a second registration of `name`. Whole strings are compared, so any wording
// change must be matched here.
std::string single_callback_stop(const std::string& name) {
  return "DbConnectionBuilder can only register a single `" + name +
         "` callback.\n\nInstead of registering multiple `" + name +
         "` callbacks, register a single callback which does multiple operations.";
}

// Each factory makes a fresh lambda, so the two registrations in a case get separate callback
// objects. panic_text yields "(no panic)" when the function returns normally, as the final check
// relies on.
TEST(Builder, EachLifecycleCallbackRegistersOnce) {
  auto connect = [] { return [](const mb::DbConnection&, const lib::Identity&, std::string_view) {}; };
  auto connect_error = [] { return [](const mb::ErrorContext&, const sdk::Error&) {}; };
  auto disconnect = [] { return [](const mb::ErrorContext&, const std::optional<sdk::Error>&) {}; };
  struct Case {
    std::string name;
    std::function<void()> twice;
  };
  const std::vector<Case> cases{
      {"on_connect", [&] { (void)mb::DbConnection::builder().on_connect(connect()).on_connect(connect()); }},
      {"on_connect_error",
       [&] {
         (void)mb::DbConnection::builder()
             .on_connect_error(connect_error())
             .on_connect_error(connect_error());
       }},
      {"on_disconnect",
       [&] { (void)mb::DbConnection::builder().on_disconnect(disconnect()).on_disconnect(disconnect()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(panic_text(c.twice), single_callback_stop(c.name));
  }
  // Different callbacks do not count against each other.
  EXPECT_EQ(panic_text([&] {
              (void)mb::DbConnection::builder()
                  .on_connect(connect())
                  .on_connect_error(connect_error())
                  .on_disconnect(disconnect());
            }),
            "(no panic)");
}

// The bracket is never closed, so the URI is rejected. Only the fixed prefix is compared because
// the rest of the text comes from the parser.
TEST(Builder, ATextThatIsNotAUriStops) {
  EXPECT_THAT(panic_text([] { (void)mb::DbConnection::builder().with_uri("http://[::1"); }),
              testing::StartsWith("Unable to parse supplied URI: "));
}

// Missing settings surface from build() as a returned Internal error. In all three cases the text
// mentions with_uri, even when only the module name is missing.
TEST(Builder, BuildingWithoutUriOrModuleNameIsAnError) {
  struct Case {
    const char* name;
    std::function<Builder()> make;
  };
  const std::vector<Case> cases{
      {"neither", [] { return mb::DbConnection::builder(); }},
      {"no module name", [] { return mb::DbConnection::builder().with_uri("ws://127.0.0.1:1"); }},
      {"no uri", [] { return mb::DbConnection::builder().with_module_name("quillmere-chat"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = c.make().build();
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(std::holds_alternative<sdk::Error::Internal>(built.error().kind)) << to_string(built.error());
    EXPECT_THAT(to_string(built.error()), testing::HasSubstr("with_uri"));
  }
}

}  // namespace
