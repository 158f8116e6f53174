// chat_server [--listen ADDR:PORT] [--tls|--no-tls] [--data-dir DIR] [--log-level LEVEL]

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "server/dev_tls.hpp"
#include "server/server.hpp"
#include "support/panic.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: chat_server [--listen ADDR:PORT] [--tls|--no-tls] [--data-dir DIR] [--log-level LEVEL]\n"
    "  --listen     address and port to serve on (default 127.0.0.1:3000)\n"
    "  --tls        serve wss:// with a development certificate from the data folder (default)\n"
    "  --no-tls     serve plain ws://\n"
    "  --data-dir   where the development CA and certificate live (default ./chat_server_data)\n"
    "  --log-level  trace, debug, info, warn, error or off (default info)\n";

// These defaults hold for every option not given: plain loopback on port 3000, TLS on, and the
// data folder relative to the working directory.
struct Args {
  std::string address = "127.0.0.1";
  std::uint16_t port = 3000;
  bool tls = true;
  std::filesystem::path data_dir = "chat_server_data";
  spdlog::level::level_enum log_level = spdlog::level::info;
};

int usage_error(std::string_view why) {
  std::fprintf(stderr, "chat_server: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  // Exit status 2 marks a command-line error; setup failures return 1.
  return 2;
}

// Fills `args`, or returns the exit status for a bad command line or --help.
std::optional<int> parse_args(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Consumes the next argument as the option's value and advances i past it. It returns nothing
    // when the option is last.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (arg == "--tls") {
      args.tls = true;
    } else if (arg == "--no-tls") {
      args.tls = false;
    } else if (arg == "--listen") {
      auto v = value();
      // Splits at the last colon so IPv6 hosts keep their own colons. For example, "[::1]:3000"
      // gives the host "[::1]", then "::1" once the brackets are stripped, and the port 3000.
      const auto colon = v ? v->rfind(':') : std::string_view::npos;
      if (colon == std::string_view::npos) return usage_error("--listen takes ADDR:PORT");
      std::string_view host = v->substr(0, colon);
      if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
      unsigned port = 0;
      const auto digits = v->substr(colon + 1);
      // Up to five digits cannot overflow an unsigned while accumulating. The range check below
      // then rejects values such as 99999.
      if (digits.empty() || digits.size() > 5) return usage_error("bad port in --listen");
      for (char c : digits) {
        if (c < '0' || c > '9') return usage_error("bad port in --listen");
        port = port * 10 + static_cast<unsigned>(c - '0');
      }
      if (port > 65535) return usage_error("bad port in --listen");
      args.address = std::string(host);
      args.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--data-dir") {
      auto v = value();
      if (!v) return usage_error("--data-dir takes a folder");
      args.data_dir = std::string(*v);
    } else if (arg == "--log-level") {
      auto v = value();
      if (!v) return usage_error("--log-level takes a level");
      args.log_level = spdlog::level::from_str(std::string(*v));
      // from_str maps unknown names to off, so off counts as valid only when it was spelled
      // literally.
      if (args.log_level == spdlog::level::off && *v != "off") return usage_error("unknown log level");
    } else {
      return usage_error(fmt::format("unknown argument {}", arg));
    }
  }
  return std::nullopt;
}

int run(int argc, char** argv) {
  Args args;
  if (auto status = parse_args(argc, argv, args)) return *status;

  auto logger = spdlog::stderr_color_mt("chat_server");
  spdlog::set_default_logger(logger);
  spdlog::set_level(args.log_level);

  // Signals are taken by sigwait below, so no thread of the server ever runs a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The stop signals are blocked before Server::start, so any thread it creates inherits the mask
  // and the signals wait for sigwait.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  chat_server::ServerOptions options;
  options.address = args.address;
  options.port = args.port;
  if (args.tls) {
    // Certificates live in a tls subfolder of the data folder, and they are only created or
    // checked when TLS is on.
    auto files = chat_server::ensure_dev_certificates(args.data_dir / "tls");
    if (!files) {
      spdlog::error("cannot set up the development certificate: {}", files.error());
      return 1;
    }
    auto context = chat_server::make_server_tls_context(*files);
    if (!context) {
      spdlog::error("cannot set up TLS: {}", context.error());
      return 1;
    }
    options.tls = std::move(*context);
    // Prints the absolute CA path so a user can point clients at the file to trust, whatever the
    // working directory.
    std::printf("chat_server: development CA certificate: %s\n",
                std::filesystem::absolute(files->ca_cert).string().c_str());
  }
  auto server = chat_server::Server::start(options);
  if (!server) {
    spdlog::error("{}", server.error());
    return 1;
  }
  std::printf("chat_server: listening on %s://%s:%u\n", args.tls ? "wss" : "ws", args.address.c_str(),
              static_cast<unsigned>((*server)->port()));
  // Flushes so the listening line appears at once even when stdout is a pipe.
  std::fflush(stdout);

  int signal = 0;
  // Blocks the main thread until SIGINT or SIGTERM, the only two signals in the set.
  sigwait(&stop_signals, &signal);
  spdlog::info("{}: closing every connection", signal == SIGINT ? "SIGINT" : "SIGTERM");
  (*server)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const support::Panic& panic) {
    std::fprintf(stderr, "chat_server: panicked: %s\n", panic.what());
    // Exit status 101 separates a panic from the usage error (2) and setup failures (1).
    return 101;
  }
}
