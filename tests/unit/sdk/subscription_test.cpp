/*
 * Drives a subscription handle and the manager that tracks it through each state change the
 * connection's processing thread can cause, with a fixture that logs every callback as a string.
 * The fixture plays that thread's part: apply_subscribe registers a copy of the handle with the
 * manager and starts it, and tests then feed server replies to the manager directly. A
 * parameterized table gives, for each starting state and trigger, the expected status, callbacks,
 * outgoing message and whether the manager still tracks the id. Further cases cover request ids,
 * unsubscribe errors, a closed channel, a dropped handle, whole-set subscriptions and logging of
 * unknown ids.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "fake_module.hpp"
#include "panic_text.hpp"
#include "sdk/logging.hpp"
#include "sdk/pending_mutation.hpp"
#include "sdk/process_ids.hpp"
#include "sdk/subscription_handle.hpp"
#include "sdk/subscription_manager.hpp"
#include "support/panic.hpp"

namespace {

using Handle = sdk::SubscriptionHandleImpl<FakeModule>;
using Manager = sdk::SubscriptionManager<FakeModule>;
using Mutation = sdk::PendingMutation<FakeModule>;
using Result = sdk::PendingUnsubscribeResult<FakeModule>;
using State = sdk::SubscriptionServerState;
using testing::ElementsAre;
using testing::IsEmpty;

// A manager, the connection's mutation channel, and a log of every subscription callback that fired.
struct Subscriptions : testing::Test {
  Manager manager;
  // The handle queues Unsubscribe mutations on the sender; tests read them from the receiver, or
  // destroy it to close the channel.
  std::pair<sdk::Sender<Mutation>, sdk::Receiver<Mutation>> channel = sdk::make_channel<Mutation>();
  // Each callback appends one entry, so a test checks both the order and the count of firings.
  std::vector<std::string> fired;

  // Each call draws a fresh subscription id, so two handles made in a row get consecutive query
  // ids; the applied callback logs the context label and the error callback logs the error text.
  Handle make() {
    return Handle::make(
        sdk::next_subscription_id(), {"SELECT * FROM user", "SELECT * FROM message"},
        [this](const FakeModule::SubscriptionEventContext& ctx) { fired.push_back("applied " + ctx.label); },
        [this](const FakeModule::ErrorContext&, const sdk::Error& e) {
          fired.push_back("error " + to_string(e));
        },
        channel.first);
  }
  sdk::SubscriptionCallback<FakeModule> ended_callback() {
    return [this](const FakeModule::SubscriptionEventContext& ctx) { fired.push_back("ended " + ctx.label); };
  }
  // What the processing thread does for a Subscribe mutation.
  std::optional<client_api_messages::SubscribeMulti> apply_subscribe(const Handle& handle) {
    // The copy goes to the manager while the caller keeps the original; the tests show both share
    // one state, since starting the copy makes a later start on the original panic, and the
    // manager still fires after the original is dropped.
    Handle copy = handle;
    manager.register_subscription(copy.query_id(), copy);
    // start returns nullopt when unsubscribe_then ran before it, as the Cancelled setup checks.
    return copy.start();
  }
  // Wraps the text as a subscription error; its to_string adds a host-error prefix, as
  // SERVER_ERROR shows.
  static FakeModule::ErrorContext error_context(std::string text) {
    return FakeModule::ErrorContext{sdk::Error(sdk::Error::SubscriptionError{std::move(text)})};
  }
};

// Starting states built before the log is cleared; TrackedEnded is a handle that has ended while
// the manager still tracks its id.
enum class From { New, Cancelled, Sent, Applied, Unsubscribing, TrackedEnded };
// The single step under test: an action of the processing thread (ApplySubscribe,
// ApplyUnsubscribe) or a server reply passed to the manager.
enum class Trigger { ApplySubscribe, ServerApplied, ApplyUnsubscribe, ServerUnsubscribeApplied, ServerError };
enum class Sends { Nothing, SubscribeMulti, UnsubscribeMulti };

// One row of the table; name becomes the gtest case name, so each must be unique and use only
// letters, digits and underscores.
struct Transition {
  const char* name;
  From from;
  Trigger trigger;
  State to;
  std::vector<std::string> fired;
  Sends sends;
  bool tracked_after;
};

class StateTransitions : public Subscriptions, public testing::WithParamInterface<Transition> {};

TEST_P(StateTransitions, MoveTheStateAndFireTheRightCallbacks) {
  const Transition& t = GetParam();
  Handle handle = make();
  const std::uint32_t id = handle.query_id();
  switch (t.from) {
    case From::New:
      break;
    case From::Cancelled:
      // Cancelled means unsubscribe_then ran before the subscription was sent.
      ASSERT_TRUE(handle.unsubscribe_then(ended_callback()).has_value());
      // For the ApplySubscribe trigger the apply step is itself under test, so it is left to the
      // second switch; otherwise the apply here must yield no message because the handle was
      // cancelled.
      if (t.trigger != Trigger::ApplySubscribe) {
        ASSERT_EQ(apply_subscribe(handle), std::nullopt);
      }
      break;
    case From::Sent:
      ASSERT_TRUE(apply_subscribe(handle).has_value());
      break;
    case From::Applied:
    case From::Unsubscribing:
      ASSERT_TRUE(apply_subscribe(handle).has_value());
      // Reaching Applied fires "applied setup", which the clear below discards.
      manager.subscription_applied({"setup"}, id);
      if (t.from == From::Unsubscribing) {
        ASSERT_TRUE(handle.unsubscribe_then(ended_callback()).has_value());
      }
      break;
    // Started and cancelled with an ended callback, then ended straight through the handle,
    // bypassing the manager.
    case From::TrackedEnded:
      ASSERT_TRUE(apply_subscribe(handle).has_value());
      ASSERT_TRUE(handle.unsubscribe_then(ended_callback()).has_value());
      // The state can only end while tracked if something ended it outside the manager; it still must cope.
      ASSERT_TRUE(static_cast<bool>(handle.on_ended()));
      break;
  }
  // Only callbacks fired by the trigger count; setup may already have fired applied or ended ones.
  fired.clear();

  Sends sent = Sends::Nothing;
  switch (t.trigger) {
    case Trigger::ApplySubscribe:
      // A nullopt start leaves sent at Nothing, which is how the cancelled row expects no
      // SubscribeMulti.
      if (apply_subscribe(handle)) sent = Sends::SubscribeMulti;
      break;
    case Trigger::ServerApplied:
      manager.subscription_applied({"now"}, id);
      break;
    case Trigger::ApplyUnsubscribe: {
      // The manager picks from the tracked state: send an UnsubscribeMulti for the id, hand back
      // the ended callback, or neither; as the table shows, the last two also stop tracking the
      // id.
      Result result = manager.handle_pending_unsubscribe(id);
      if (std::holds_alternative<Result::SendUnsubscribe>(result.action)) {
        EXPECT_EQ(std::get<Result::SendUnsubscribe>(result.action).query_id, id);
        sent = Sends::UnsubscribeMulti;
      } else if (auto* run = std::get_if<Result::RunEndedCallback>(&result.action)) {
        // The manager only returns the callback; running it with label "now" is left to the caller
        // and yields "ended now" in the cancelled row.
        run->callback({"now"});
      }
      break;
    }
    case Trigger::ServerUnsubscribeApplied:
      manager.unsubscribe_applied({"now"}, id);
      break;
    case Trigger::ServerError:
      manager.subscription_error(error_context("no such table"), id);
      break;
  }

  EXPECT_EQ(debug(handle.status()), debug(t.to));
  EXPECT_EQ(fired, t.fired);
  EXPECT_EQ(sent, t.sends);
  // Every row ending in Ended or Error expects the id untracked, while rows ending in Pending,
  // Sent or Applied expect it still tracked.
  EXPECT_EQ(manager.is_tracked(id), t.tracked_after);
}

// The expected error entry: the "error " prefix from the fixture's callback, then the error's text
// with the host prefix ahead of the server's words.
const std::string SERVER_ERROR =
    "error Host returned error when processing subscription query: no such table";

// Across rows: a cancelled handle never sends SubscribeMulti and ends locally on the pending
// unsubscribe; once sent or applied, unsubscribing sends UnsubscribeMulti and keeps the state
// until the server confirms; that confirmation fires the ended callback only if one was set; a
// repeated applied reply fires nothing; a server error fires the error callback unless the handle
// has already ended.
INSTANTIATE_TEST_SUITE_P(Subscription, StateTransitions,
                         testing::Values(Transition{"SentOnSubscribe",
                                                    From::New,
                                                    Trigger::ApplySubscribe,
                                                    State::Sent,
                                                    {},
                                                    Sends::SubscribeMulti,
                                                    true},
                                         Transition{"CancelledStaysPendingAndSilent",
                                                    From::Cancelled,
                                                    Trigger::ApplySubscribe,
                                                    State::Pending,
                                                    {},
                                                    Sends::Nothing,
                                                    true},
                                         Transition{"AppliedBySever",
                                                    From::Sent,
                                                    Trigger::ServerApplied,
                                                    State::Applied,
                                                    {"applied now"},
                                                    Sends::Nothing,
                                                    true},
                                         Transition{"AppliedTwiceOnlyLogs",
                                                    From::Applied,
                                                    Trigger::ServerApplied,
                                                    State::Applied,
                                                    {},
                                                    Sends::Nothing,
                                                    true},
                                         Transition{"CancelledEndsWithoutAWord",
                                                    From::Cancelled,
                                                    Trigger::ApplyUnsubscribe,
                                                    State::Ended,
                                                    {"ended now"},
                                                    Sends::Nothing,
                                                    false},
                                         Transition{"SentAsksTheServer",
                                                    From::Sent,
                                                    Trigger::ApplyUnsubscribe,
                                                    State::Sent,
                                                    {},
                                                    Sends::UnsubscribeMulti,
                                                    true},
                                         Transition{"AppliedAsksTheServer",
                                                    From::Applied,
                                                    Trigger::ApplyUnsubscribe,
                                                    State::Applied,
                                                    {},
                                                    Sends::UnsubscribeMulti,
                                                    true},
                                         Transition{"EndedIsDropped",
                                                    From::TrackedEnded,
                                                    Trigger::ApplyUnsubscribe,
                                                    State::Ended,
                                                    {},
                                                    Sends::Nothing,
                                                    false},
                                         Transition{"EndedByServer",
                                                    From::Unsubscribing,
                                                    Trigger::ServerUnsubscribeApplied,
                                                    State::Ended,
                                                    {"ended now"},
                                                    Sends::Nothing,
                                                    false},
                                         Transition{"EndedByServerWithoutCallback",
                                                    From::Sent,
                                                    Trigger::ServerUnsubscribeApplied,
                                                    State::Ended,
                                                    {},
                                                    Sends::Nothing,
                                                    false},
                                         Transition{"CancelledThenEndedByServer",
                                                    From::Cancelled,
                                                    Trigger::ServerUnsubscribeApplied,
                                                    State::Ended,
                                                    {"ended now"},
                                                    Sends::Nothing,
                                                    false},
                                         Transition{"ErrorWhileSent",
                                                    From::Sent,
                                                    Trigger::ServerError,
                                                    State::Error,
                                                    {SERVER_ERROR},
                                                    Sends::Nothing,
                                                    false},
                                         Transition{"ErrorWhileUnsubscribing",
                                                    From::Unsubscribing,
                                                    Trigger::ServerError,
                                                    State::Error,
                                                    {SERVER_ERROR},
                                                    Sends::Nothing,
                                                    false},
                                         Transition{"ErrorAfterEndFiresNothing",
                                                    From::TrackedEnded,
                                                    Trigger::ServerError,
                                                    State::Ended,
                                                    {},
                                                    Sends::Nothing,
                                                    false}),
                         [](const testing::TestParamInfo<Transition>& info) {
                           // gtest names each case from this field.
                           return std::string(info.param.name);
                         });

TEST_F(Subscriptions, StartSendsTheQueriesUnderAFreshRequestId) {
  Handle first = make();
  Handle second = make();
  // Query ids come from next_subscription_id, drawn once per make.
  EXPECT_EQ(second.query_id(), first.query_id() + 1);
  // Drawing here shows that start draws the next request id; before + 1 holds only while nothing
  // else in the process draws in between.
  const std::uint32_t request_before = sdk::next_request_id();
  auto message = apply_subscribe(first);
  ASSERT_TRUE(message.has_value());
  EXPECT_THAT(message->query_strings, ElementsAre("SELECT * FROM user", "SELECT * FROM message"));
  EXPECT_EQ(message->query_id.id, first.query_id());
  EXPECT_EQ(message->request_id, request_before + 1);
  // apply_subscribe started a copy, and the original refuses a second start because the started
  // state is shared.
  EXPECT_EQ(panic_text([&] { first.start(); }),
            "internal error: entered unreachable code: Subscription already started");
  // A second registration under the same id is treated as unreachable, and the message names the
  // id.
  EXPECT_EQ(panic_text([&] { manager.register_subscription(first.query_id(), first); }),
            "internal error: entered unreachable code: Duplicate subscription id " +
                std::to_string(first.query_id()));
}

TEST_F(Subscriptions, UnsubscribeQueuesOnceAndRefusesAfterTheEnd) {
  Handle handle = make();
  ASSERT_TRUE(apply_subscribe(handle).has_value());
  manager.subscription_applied({"x"}, handle.query_id());
  // Once applied, the handle is active and not ended.
  EXPECT_TRUE(handle.is_active());
  EXPECT_FALSE(handle.is_ended());

  // unsubscribe only queues a mutation for the processing thread; the handle ends when the
  // server's confirmation reaches the manager below.
  ASSERT_TRUE(handle.unsubscribe().has_value());
  auto queued = channel.second.try_recv();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(std::get<Mutation::Unsubscribe>(*queued).query_id, handle.query_id());
  // A second call returns an error instead of queueing again.
  EXPECT_EQ(to_string(handle.unsubscribe().error()), "Unsubscribe already called on subscription");

  manager.unsubscribe_applied({"x"}, handle.query_id());
  EXPECT_TRUE(handle.is_ended());
  EXPECT_FALSE(handle.is_active());
  // After the end even unsubscribe_then is refused, and the final try_recv shows neither refusal
  // queued anything.
  EXPECT_EQ(to_string(handle.unsubscribe_then(ended_callback()).error()), "Subscription has already ended");
  EXPECT_EQ(channel.second.try_recv().error(), sdk::TryRecvError::Empty);
}

TEST_F(Subscriptions, UnsubscribeAfterTheConnectionIsGoneReportsDisconnected) {
  Handle handle = make();
  { auto gone = std::move(channel.second); }
  // With the receiver destroyed, unsubscribe returns the Disconnected error, here on a handle that
  // was never started.
  EXPECT_EQ(to_string(handle.unsubscribe().error()), to_string(sdk::Error(sdk::Error::Disconnected{})));
}

TEST_F(Subscriptions, TheTrackerKeepsADroppedHandleAlive) {
  std::uint32_t id = 0;
  {
    Handle handle = make();
    id = handle.query_id();
    ASSERT_TRUE(apply_subscribe(handle).has_value());
  }
  // The original handle has gone out of scope; the copy the manager holds still runs the applied
  // callback.
  manager.subscription_applied({"late"}, id);
  EXPECT_THAT(fired, ElementsAre("applied late"));
}

TEST_F(Subscriptions, WholeSetSubscriptionsFireAppliedOnceAndStay) {
  // Whole-set subscriptions take a caller-chosen id, 77 here, instead of a drawn one, with the
  // second callback left null.
  manager.register_legacy_subscription(
      77, [this](const FakeModule::SubscriptionEventContext& ctx) { fired.push_back("legacy " + ctx.label); },
      nullptr);
  manager.legacy_subscription_applied({"one"}, 77);
  manager.legacy_subscription_applied({"two"}, 77);
  // An id never registered is ignored without firing anything.
  manager.legacy_subscription_applied({"unknown"}, 78);
  // Only the first applied reply fires; the one labelled "two" is dropped, yet the entry stays
  // registered and marked applied.
  EXPECT_THAT(fired, ElementsAre("legacy one"));
  ASSERT_NE(manager.legacy_subscription(77), nullptr);
  EXPECT_TRUE(manager.legacy_subscription(77)->is_applied);
  EXPECT_EQ(panic_text([&] { manager.register_legacy_subscription(77, nullptr, nullptr); }),
            "internal error: entered unreachable code: Duplicate subscription id 77");
}

// Replies for ids the tracker does not know are logged under the subscription target, never fatal.
TEST_F(Subscriptions, UnknownIdsAndRepeatsAreLogged) {
  // A 16-entry ring buffer keeps the formatted lines; the pattern keeps only level and text, so
  // the lines can be matched exactly.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%l %v");
  auto logger = std::make_shared<spdlog::logger>(std::string(sdk::logging::SUBSCRIPTION), sink);
  logger->set_level(spdlog::level::trace);
  // Registered under the subscription target's name, so the manager's logging lands in this sink;
  // trace level lets every line through.
  spdlog::register_logger(logger);

  Handle handle = make();
  const std::uint32_t id = handle.query_id();
  ASSERT_TRUE(apply_subscribe(handle).has_value());
  manager.subscription_applied({"x"}, id);
  manager.subscription_applied({"x"}, id);
  manager.subscription_applied({"x"}, 999999);
  manager.unsubscribe_applied({"x"}, 999999);
  manager.subscription_error(error_context("late"), 999999);
  // drop removes the logger from spdlog's registry, so later tests in the binary no longer write
  // into this sink.
  spdlog::drop(std::string(sdk::logging::SUBSCRIPTION));

  const std::string n = std::to_string(id);
  // Four lines in this order: two debug lines naming query n, the unknown unsubscribe at debug and
  // the unknown error at warning; the applied reply for 999999 adds no line.
  EXPECT_THAT(sink->last_formatted(),
              ElementsAre("debug on_applied called for query " + n + "\n",
                          "debug on_applied called for query " + n + " with status: Applied\n",
                          "debug Unsubscribe applied called for missing query 999999\n",
                          "warning Subscription error for missing query 999999\n"));
  // The repeat and the unknown ids fired nothing, so only the first applied callback appears.
  EXPECT_THAT(fired, ElementsAre("applied x"));
}

}  // namespace
