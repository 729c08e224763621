// Requests per second of the plain listener (GET "/api/version" through the whole chain) beside
// nginx serving a static file of the same size, both measured with wrk, keep-alive, 64 connections.
// Both servers run on the same `cores` CPUs (kova with that many I/O threads, nginx with that many
// workers) and wrk on others; the two are measured in turn, `rounds` times, and the medians shown.
//
//   http_bench [seconds=5] [cores=4] [handler_threads=64] [rounds=3]
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/api/middleware/handlers.h"
#include "pkg/api/server/chain.h"
#include "pkg/api/server/router.h"
#include "pkg/api/server/server.h"
#include "pkg/logger/logger.h"

namespace fs = std::filesystem;
using namespace kova::api;

namespace {

// Offers the same small JSON body from two servers, the kova listener inside this process and a
// forked nginx, and compares the request rates that wrk reports. The process pins itself to its
// CPUs before it creates any thread or child, because both inherit the setting; wrk is moved to
// other CPUs with taskset. After a warm-up the two servers are measured alternately, and each
// round yields one ratio. nginx is stopped and reaped before its directory is removed.
constexpr std::string_view kBody = R"({"version":"v1.18.0"})";

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed again before the return, so the number is not reserved and should be used at
// once.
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

// Collects what the command writes to standard output; the caller adds 2>&1 to get the errors as
// well. If the command cannot be started the result is empty, which Wrk treats as a missing
// figure.
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// The CPUs given to the servers and to wrk.
struct Cpus {
  // The servers occupy CPUs 0 to first_wrk - 1, so the first CPU for wrk equals the number of
  // server CPUs.
  int first_wrk = 4;
  int wrk = 4;
};

double Wrk(const Cpus& cpus, int port, int seconds) {
  // The CPU range is inclusive: first_wrk 4 and wrk 4 give "4-7", with one wrk thread for each
  // CPU.
  auto out = Run(fmt::format("taskset -c {}-{} wrk -t{} -c64 -d{}s http://127.0.0.1:{}/api/version 2>&1",
                             cpus.first_wrk, cpus.first_wrk + cpus.wrk - 1, cpus.wrk, seconds, port));
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::fprintf(stderr, "wrk gave no figure:\n%s\n", out.c_str());
    return 0;
  }
  // Errors are reported, but the rate is still returned and enters the medians.
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk reported errors:\n%s\n", out.c_str());
  }
  return std::stod(m[1]);
}

// Tries to connect up to 100 times with 50 ms between attempts, so it gives up after about 5
// seconds.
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
  // The directories mirror the URL, so that /api/version maps straight to a file under the root.
  fs::create_directories(dir / "html/api");
  fs::create_directories(dir / "logs");
  std::ofstream(dir / "html/api/version") << kBody;
  // With "daemon off" nginx stays the direct child, so the pid from fork is the one to signal and
  // wait for. The high keepalive_requests stops nginx from closing connections during a run, and
  // default_type supplies the JSON type for a file without an extension.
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
  // When started as root, nginx runs as user 65534 and must still read the page and write its log
  // and temporary files here.
  fs::permissions(dir, fs::perms::all, fs::perm_options::add);
  for (const auto& e : fs::recursive_directory_iterator(dir))
    fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string prefix = dir.string() + "/";
    std::string conf = (dir / "nginx.conf").string();
    // setpriv replaces itself with nginx, so the pid stays the same on this path too.
    if (::geteuid() == 0) {
      ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/sbin/nginx",
              "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    }
    // Reached only if exec failed. _Exit ends the child without running the exit handlers or
    // flushing the buffers copied from the parent.
    std::_Exit(127);
  }
  return pid;
}

// Keeps this process and its children (nginx) on the first `n` CPUs.
bool PinServers(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < n; ++i) CPU_SET(i, &set);
  // Process id 0 means the calling thread, and threads and children created later inherit its
  // mask. The call therefore has to come before the server, its threads and nginx.
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int io_threads = argc > 2 ? std::atoi(argv[2]) : 4;
  int handler_threads = argc > 3 ? std::atoi(argv[3]) : 64;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;

  int all = static_cast<int>(std::thread::hardware_concurrency());
  // wrk gets as many CPUs as the servers but at least 4, limited to what is left. With 16 CPUs and
  // 4 I/O threads it gets 4; with 8 CPUs and 6 I/O threads only 2. With none left the run stops
  // below.
  Cpus cpus{io_threads, std::min(std::max(io_threads, 4), all - io_threads)};
  if (cpus.wrk < 1 || !PinServers(io_threads)) {
    std::fprintf(stderr, "cannot give %d CPUs to the servers and others to wrk (%d CPUs)\n", io_threads, all);
    return 1;
  }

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
  auto srv = server::NewServer("127.0.0.1:0", server::WithMiddleware(router, log), options);
  // Listening is separate from serving, so a failure ends the run here, before the thread and
  // nginx are started.
  if (auto err = srv->Listen()) {
    std::fprintf(stderr, "listen: %s\n", kova::errors::Text(err).c_str());
    return 1;
  }
  std::thread serving([&] {
    if (auto err = srv->Serve()) std::fprintf(stderr, "serve: %s\n", kova::errors::Text(err).c_str());
  });

  auto dir = fs::temp_directory_path() / fmt::format("kova-http-bench-{}", ::getpid());
  int nginx_port = FreePort();
  pid_t nginx = StartNginx(dir, nginx_port, io_threads);
  if (!WaitForPort(nginx_port)) {
    std::fprintf(stderr, "nginx did not start; see %s/logs/error.log\n", dir.c_str());
    return 1;
  }

  Wrk(cpus, srv->Port(), 1);  // warm-up
  Wrk(cpus, nginx_port, 1);
  std::vector<double> kova_rates, nginx_rates, ratios;
  for (int i = 0; i < rounds; ++i) {
    kova_rates.push_back(Wrk(cpus, srv->Port(), seconds));
    nginx_rates.push_back(Wrk(cpus, nginx_port, seconds));
    // Each ratio compares two neighbouring runs, so a slow drift in machine speed affects both
    // sides alike. Without an nginx figure the ratio is 0, which avoids a division by zero.
    ratios.push_back(nginx_rates.back() > 0 ? kova_rates.back() / nginx_rates.back() : 0.0);
    std::printf("round %d: kova %.0f, nginx %.0f, ratio %.2f\n", i + 1, kova_rates.back(), nginx_rates.back(),
                ratios.back());
  }
  double ours = Median(kova_rates);
  double theirs = Median(nginx_rates);

  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  fs::remove_all(dir);
  // Must come before the join, which waits for Serve to return.
  srv->Shutdown();
  serving.join();

  std::printf("medians of %d rounds, servers on %d CPUs, wrk with %d threads on %d others\n", rounds, io_threads,
              cpus.wrk, cpus.wrk);
  std::printf("kova  GET /api/version: %.0f requests/s (%d I/O threads, %d handler threads)\n", ours, io_threads,
              handler_threads);
  std::printf("nginx static file:      %.0f requests/s (%d workers)\n", theirs, io_threads);
  // This is the median of the per-round ratios, so it can differ slightly from the quotient of the
  // two medians above.
  std::printf("ratio kova/nginx:       %.2f (median of the rounds; target at least 0.50)\n", Median(ratios));
  return 0;
}
