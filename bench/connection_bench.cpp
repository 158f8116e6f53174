// The library end to end against chat_server in-process on loopback, each figure beside a raw WebSocket
// client that sends the same requests and reads the same frames without decoding them:
// - an initial subscription of 100,000 `message` rows, from SubscribeMulti sent to the rows applied;
// - the round trip of a reducer call to the caller's own reducer callback (p50 and p99);
// - transaction updates received and applied per second.
// Compare the pairs within one run; the machine is shared and absolute times drift.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "sdk/process_ids.hpp"
#include "server/server.hpp"
#include "src/module_bindings/contexts.hpp"
#include "src/module_bindings/send_message_reducer.hpp"
#include "tavr/btavn.hpp"

namespace {

namespace cam = client_api_messages;
namespace mb = chat_client::module_bindings;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Rows seeded before any benchmark runs; the library subscription benchmark errors if its cache
// holds fewer.
constexpr std::size_t kSeedRows = 100'000;
// read_until compares these against the second byte of each frame.
constexpr std::uint8_t kTransactionUpdate = 1, kSubscribeMultiApplied = 8;  // server message tags

// value() stops the benchmark on an encode failure instead of sending an empty frame.
std::vector<std::uint8_t> encoded(const cam::ClientMessage& message) {
  return tavr::btavn::to_vec(message).value();
}

// The reducer's arguments are encoded on their own and carried as bytes inside CallReducer; index
// 0 selects the CallReducer alternative of ClientMessage.
cam::ClientMessage call(const std::string& text) {
  return cam::ClientMessage{
      std::in_place_index<0>,
      cam::CallReducer{"send_message", support::Bytes(tavr::btavn::to_vec(mb::SendMessageArgs{text}).value()),
                       0, cam::CallReducerFlags::Default}};
}

// Index 4 selects the SubscribeMulti alternative; callers pass the query id.
cam::ClientMessage subscribe_messages(std::uint32_t query_id) {
  return cam::ClientMessage{std::in_place_index<4>,
                            cam::SubscribeMulti{{"SELECT * FROM message"}, 1, cam::QueryId{query_id}}};
}

// A WebSocket client that only moves bytes: the floor under the library's figures.
class RawClient {
 public:
  // The constructor connects, turns off Nagle's algorithm so small request frames go out at once,
  // performs the WebSocket handshake and returns only after a frame tagged 3 has arrived.
  explicit RawClient(std::uint16_t port) : ws_(io_) {
    net::ip::tcp::resolver resolver(io_);
    beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    beast::get_lowest_layer(ws_).socket().set_option(net::ip::tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "v1.btavn.quillmeredb");
    }));
    // 64 << 20 is 64 MiB, room for the single large message answering a subscription to all seeded
    // rows.
    ws_.read_message_max(std::size_t{64} << 20);
    ws_.binary(true);
    // Shared by every RawClient in the process, so each connection is opened with a different
    // connection id.
    static std::uint32_t next_id = 1;
    const std::string target = "/v1/database/quillmere-chat/subscribe?connection_id=" +
                               std::string(lib::ConnectionId::from_u128(0xbe00 + next_id++).to_hex().view()) +
                               "&compression=None";
    ws_.handshake("127.0.0.1", target);
    read_until(3);  // IdentityToken
  }
  ~RawClient() {
    // Close errors are ignored, so the destructor never throws.
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

  void send(const std::vector<std::uint8_t>& bytes) { ws_.write(net::buffer(bytes)); }

  // Reads frames until one carries a message with this tag; returns its size.
  std::size_t read_until(std::uint8_t tag) {
    for (;;) {
      // Clearing before each read makes the returned size that of the matching frame alone; frames
      // with other tags are dropped, and a frame of one byte never matches, so the loop blocks
      // until a match arrives.
      buffer_.clear();
      ws_.read(buffer_);
      const auto* data = static_cast<const std::uint8_t*>(buffer_.data().data());
      if (buffer_.size() > 1 && data[1] == tag) return buffer_.size();
    }
  }

 private:
  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

// One server for the whole run, holding the seeded messages.
struct Fixture {
  std::unique_ptr<chat_server::Server> server;
  std::string uri;

  // The first call starts the server on a port the system picks (port 0) and seeds it; later calls
  // reuse that server and its rows.
  static Fixture& get() {
    static Fixture fixture = [] {
      spdlog::set_level(spdlog::level::off);
      chat_server::ServerOptions options;
      options.port = 0;
      // 256 << 20 bytes, 256 MiB.
      options.max_queued_bytes = std::size_t{256} << 20;
      Fixture f{chat_server::Server::start(std::move(options)).value(), ""};
      f.uri = "http://127.0.0.1:" + std::to_string(f.server->port());
      // All seed calls are sent before any answer is read.
      RawClient seeder(f.server->port());
      for (std::size_t i = 0; i < kSeedRows; ++i) {
        seeder.send(encoded(call("seed message number " + std::to_string(i) + " with some words in it")));
      }
      // One TransactionUpdate is read per call, so every seed call has been answered before any
      // benchmark starts.
      for (std::size_t i = 0; i < kSeedRows; ++i)
        seeder.read_until(kTransactionUpdate);
      return f;
    }();
    return fixture;
  }
};

// A library client and what its callbacks saw.
struct LibraryClient {
  // Guards applied, own_calls, inserts and inserts_wanted, which the callbacks update on the
  // connection's thread and the benchmarks wait on.
  std::mutex mutex;
  std::condition_variable changed;
  bool applied = false;
  std::uint64_t own_calls = 0;
  std::uint64_t inserts = 0;
  std::uint64_t inserts_wanted = 0;
  std::optional<mb::DbConnection> connection;

  explicit LibraryClient(const std::string& uri) {
    auto built = mb::DbConnection::builder()
                     .with_uri(uri)
                     .with_module_name("quillmere-chat")
                     .with_compression(cam::Compression::None)
                     .build();
    if (!built) throw std::runtime_error(to_string(built.error()));
    connection.emplace(std::move(*built));
    // Each send_message reducer callback raises own_calls, which the round-trip benchmark waits
    // on.
    connection->reducers.on_send_message(
        [this](const mb::ReducerEventContext&, const std::string&) { bump([&] { ++own_calls; }); });
    connection->db.message().on_insert([this](const mb::EventContext& ctx, const mb::Message&) {
      // Rows delivered by the initial subscription are skipped, so only rows from later
      // transactions count.
      if (std::holds_alternative<sdk::Event<mb::Reducer>::SubscribeApplied>(ctx.event.kind)) return;
      // Wakes the waiting benchmark only at its goal: a wake per row would measure this harness.
      bool reached;
      {
        std::lock_guard lock(mutex);
        // inserts_wanted starts at 0, so until a burst sets a goal every counted insert notifies.
        reached = ++inserts >= inserts_wanted;
      }
      if (reached) changed.notify_all();
    });
    // Callbacks run on the connection's own thread from here on.
    connection->run_threaded();
  }
  ~LibraryClient() {
    if (connection->disconnect()) std::this_thread::sleep_for(5ms);
  }
  template <class F>
  void bump(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
  template <class P>
  void wait(P done) {
    std::unique_lock lock(mutex);
    // The predicate is checked under the lock; if it is still false after 60 s, the wait throws.
    if (!changed.wait_for(lock, 60s, done)) throw std::runtime_error("timed out");
  }
};

void BM_initial_subscription_library(benchmark::State& state) {
  Fixture& f = Fixture::get();
  for (auto _ : state) {
    LibraryClient client(f.uri);
    // The clock starts after connecting, so it covers only subscribing through the applied
    // callback.
    const auto start = Clock::now();
    client.connection->subscription_builder()
        .on_applied([&](const mb::SubscriptionEventContext&) { client.bump([&] { client.applied = true; }); })
        .subscribe({"SELECT * FROM message"});
    client.wait([&] { return client.applied; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Checked after timing; more rows than seeded is accepted, since other benchmarks also add
    // messages.
    if (client.connection->db.message().count() < kSeedRows) state.SkipWithError("rows missing");
  }
  state.counters["rows"] = kSeedRows;
}
// With UseManualTime only SetIterationTime counts; each of the three iterations opens a fresh
// connection.
BENCHMARK(BM_initial_subscription_library)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_initial_subscription_raw(benchmark::State& state) {
  Fixture& f = Fixture::get();
  // Each iteration subscribes with a new query id.
  std::uint32_t query_id = 1;
  for (auto _ : state) {
    RawClient client(f.server->port());
    const auto start = Clock::now();
    client.send(encoded(subscribe_messages(query_id++)));
    // The raw client stops at the applied frame without decoding it and records that frame's size.
    const std::size_t bytes = client.read_until(kSubscribeMultiApplied);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["frame_bytes"] = static_cast<double>(bytes);
  }
}
BENCHMARK(BM_initial_subscription_raw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Sorts in place; for 2000 samples p50 is index 1000 and p99 is index min(1999, 1980) = 1980.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_reducer_round_trip_library(benchmark::State& state) {
  Fixture& f = Fixture::get();
  LibraryClient client(f.uri);
  std::vector<double> micros;
  for (auto _ : state) {
    const std::uint64_t before = client.own_calls;
    const auto start = Clock::now();
    (void)client.connection->reducers.send_message("ping");
    // Waits for own_calls to pass the count taken before sending, which only this client's own
    // reducer callback raises.
    client.wait([&] { return client.own_calls > before; });
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start);
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_reducer_round_trip_library)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_reducer_round_trip_raw(benchmark::State& state) {
  Fixture& f = Fixture::get();
  RawClient client(f.server->port());
  // The request is encoded once, outside the timed loop.
  const auto request = encoded(call("ping"));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    client.send(request);
    // The raw client waits for the TransactionUpdate answering its call.
    client.read_until(kTransactionUpdate);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start);
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_reducer_round_trip_raw)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Calls sent per iteration of the update-rate benchmarks.
constexpr std::size_t kBurst = 5'000;

// Another client's calls, each a transaction whose new message reaches the subscriber.
void BM_updates_per_second_library(benchmark::State& state) {
  Fixture& f = Fixture::get();
  LibraryClient subscriber(f.uri);
  subscriber.connection->subscription_builder()
      .on_applied(
          [&](const mb::SubscriptionEventContext&) { subscriber.bump([&] { subscriber.applied = true; }); })
      .subscribe({"SELECT * FROM message"});
  // Waits until the initial rows are applied, so those inserts are skipped before any burst
  // begins.
  subscriber.wait([&] { return subscriber.applied; });
  RawClient sender(f.server->port());
  const auto request = encoded(call("burst"));
  for (auto _ : state) {
    std::uint64_t wanted;
    {
      std::lock_guard lock(subscriber.mutex);
      // The goal is set under the lock before any send: with 5,000 inserts already counted, wanted
      // becomes 10,000.
      wanted = subscriber.inserts_wanted = subscriber.inserts + kBurst;
    }
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kBurst; ++i)
      sender.send(request);
    // Timing ends when the subscriber has counted the burst's inserts, not when the sender has its
    // answers.
    subscriber.wait([&] { return subscriber.inserts >= wanted; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // The sender's answers are read after timing, so they don't pile up in its socket before the
    // next iteration.
    for (std::size_t i = 0; i < kBurst; ++i)
      sender.read_until(kTransactionUpdate);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
}
BENCHMARK(BM_updates_per_second_library)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_updates_per_second_raw(benchmark::State& state) {
  Fixture& f = Fixture::get();
  RawClient subscriber(f.server->port());
  // Query id 99; the raw subscriber reads one TransactionUpdate per call sent.
  subscriber.send(encoded(subscribe_messages(99)));
  subscriber.read_until(kSubscribeMultiApplied);
  RawClient sender(f.server->port());
  const auto request = encoded(call("burst"));
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kBurst; ++i)
      sender.send(request);
    for (std::size_t i = 0; i < kBurst; ++i)
      subscriber.read_until(kTransactionUpdate);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (std::size_t i = 0; i < kBurst; ++i)
      sender.read_until(kTransactionUpdate);
  }
  // Items are calls, kBurst per iteration.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
}
BENCHMARK(BM_updates_per_second_raw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
