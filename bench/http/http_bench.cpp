// Requests per second of the plain listener (GET "/api/version" through the whole chain) beside
// nginx serving a static file of the same size, both measured with wrk, keep-alive, 64 connections.
//
//   http_bench [seconds=5] [io_threads=4] [handler_threads=64]
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "pkg/api/middleware/handlers.h"
#include "pkg/api/server/router.h"
#include "pkg/api/server/server.h"
#include "pkg/logger/logger.h"

namespace fs = std::filesystem;
using namespace kova::api;

namespace {

constexpr std::string_view kBody = R"({"version":"v1.18.0"})";

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

double Wrk(int port, int seconds) {
  auto out = Run(fmt::format("wrk -t4 -c64 -d{}s http://127.0.0.1:{}/api/version 2>&1", seconds, port));
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::fprintf(stderr, "wrk gave no figure:\n%s\n", out.c_str());
    return 0;
  }
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk reported errors:\n%s\n", out.c_str());
  }
  return std::stod(m[1]);
}

bool WaitForPort(int port) {
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// nginx as an unprivileged process with its own prefix; returns its pid.
pid_t StartNginx(const fs::path& dir, int port, int workers) {
  fs::create_directories(dir / "html/api");
  fs::create_directories(dir / "logs");
  std::ofstream(dir / "html/api/version") << kBody;
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "worker_processes {};\ndaemon off;\npid {}/nginx.pid;\nerror_log {}/logs/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{\n  access_log off;\n  client_body_temp_path {}/tmp;\n  proxy_temp_path {}/tmp;\n"
      "  fastcgi_temp_path {}/tmp;\n  uwsgi_temp_path {}/tmp;\n  scgi_temp_path {}/tmp;\n"
      "  keepalive_requests 1000000;\n"
      "  server {{\n    listen 127.0.0.1:{};\n    root {}/html;\n"
      "    location /api/ {{ default_type application/json; }}\n  }}\n}}\n",
      workers, dir.string(), dir.string(), dir.string(), dir.string(), dir.string(), dir.string(), dir.string(), port,
      dir.string());
  fs::permissions(dir, fs::perms::all, fs::perm_options::add);
  for (const auto& e : fs::recursive_directory_iterator(dir)) fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string prefix = dir.string() + "/";
    std::string conf = (dir / "nginx.conf").string();
    if (::geteuid() == 0) {
      ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/sbin/nginx",
              "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    }
    std::_Exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int io_threads = argc > 2 ? std::atoi(argv[2]) : 4;
  int handler_threads = argc > 3 ? std::atoi(argv[3]) : 64;

  kova::logger::Settings settings;
  settings.Level = "info";
  auto log = kova::logger::New(settings);

  auto router = std::make_shared<server::Router>();
  router
      ->Handle("/api/version", middleware::App([](server::http::ResponseWriter&, server::http::Request&) {
                 return responses::OK(responses::Json{std::string(kBody)});
               }))
      .Methods({"GET"});
  server::Options options;
  options.io_threads = static_cast<std::size_t>(io_threads);
  options.handler_threads = static_cast<std::size_t>(handler_threads);
  auto srv = server::NewServerWithMiddleware("127.0.0.1:0", router, log, {}, options);
  if (auto err = srv->Listen()) {
    std::fprintf(stderr, "listen: %s\n", kova::errors::Text(err).c_str());
    return 1;
  }
  std::thread serving([&] { srv->Serve(); });

  auto dir = fs::temp_directory_path() / fmt::format("kova-http-bench-{}", ::getpid());
  int nginx_port = FreePort();
  pid_t nginx = StartNginx(dir, nginx_port, io_threads);
  if (!WaitForPort(nginx_port)) {
    std::fprintf(stderr, "nginx did not start; see %s/logs/error.log\n", dir.c_str());
    return 1;
  }

  Wrk(srv->Port(), 1);  // warm-up
  double ours = Wrk(srv->Port(), seconds);
  Wrk(nginx_port, 1);
  double theirs = Wrk(nginx_port, seconds);

  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  fs::remove_all(dir);
  srv->Shutdown();
  serving.join();

  std::printf("kova  GET /api/version: %.0f requests/s (%d I/O threads, %d handler threads)\n", ours, io_threads,
              handler_threads);
  std::printf("nginx static file:      %.0f requests/s (%d workers)\n", theirs, io_threads);
  std::printf("ratio kova/nginx:       %.2f (target at least 0.50)\n", theirs > 0 ? ours / theirs : 0.0);
  return 0;
}
