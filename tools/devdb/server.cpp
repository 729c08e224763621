/*
 * Runs the TCP side of the server, with one thread accepting, one doing periodic work and one for
 * each connection. Start opens the store, creates the root user, binds the socket and builds the
 * command handler before it launches any thread, since the threads use all of these. A connection
 * thread reads a length-prefixed message, parses it, runs the command and writes the reply until
 * the peer leaves or sends something unusable. Impl::mu guards the connection list, the closing of
 * descriptors and the stopping flag, while the store has a mutex of its own. Stop shuts the
 * sockets down to wake blocked threads, then joins them.
 */
#include "tools/devdb/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <shared_mutex>
#include <thread>

#include "tools/devdb/wire.h"

namespace kova::tools::devdb {

namespace {

enum class Read { Ok, Closed, Idle };

// Reads exactly `n` bytes into `buf`; Idle when the receive time-out passes first.
Read ReadFull(int fd, char* buf, std::size_t n) {
  // TCP may deliver any part of the request, so this loops until n bytes are in. On Idle or Closed
  // the buffer may be partly filled.
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, buf + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::Idle;
    // Zero means that the peer closed its side; other errors are treated the same way.
    if (r <= 0) return Read::Closed;
    done += static_cast<std::size_t>(r);
  }
  return Read::Ok;
}

// Reads the rest of a message of `len` bytes whose header is in `msg`, growing the buffer only
// as bytes arrive: a declared length reserves nothing.
Read ReadBody(int fd, std::string& msg, std::size_t len) {
  constexpr std::size_t kChunk = 64 * 1024;
  while (msg.size() < len) {
    std::size_t at = msg.size();
    // After the 4 header bytes, a message of 150000 bytes is read as 65536, 65536 and 18924.
    std::size_t chunk = std::min(kChunk, len - at);
    msg.resize(at + chunk);
    Read r = ReadFull(fd, msg.data() + at, chunk);
    if (r != Read::Ok) return r;
  }
  return Read::Ok;
}

void SetReceiveTimeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool WriteFull(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole process.
    ssize_t r = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

struct Connection {
  int fd = -1;
  std::thread thread;
  // Set as the last act of the thread and read by the acceptor, which then joins the thread and
  // frees this object.
  std::atomic<bool> done{false};
};

}  // namespace

struct Server::Impl {
  Options options;
  logger::LoggerPtr log;
  Store store;
  std::unique_ptr<Commands> commands;
  int listen_fd = -1;
  int port = 0;
  std::string me;
  std::thread acceptor;
  std::thread monitor;
  // Guards stopping, conns and each Connection's fd once its thread runs. Connection threads take
  // it on their way out, so they must not be joined with it held unless their done flag is set.
  std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  // Held by pointer because each thread keeps the raw address of its own Connection.
  std::list<std::unique_ptr<Connection>> conns;
  std::atomic<std::int64_t> next_conn{1};
  std::atomic<std::int32_t> next_reply{1};

  errors::error Listen();
  void AcceptLoop();
  // True when a connection must sign in before it may do anything but handshake.
  bool Guarded();
  void Serve(Connection* conn, std::int64_t id);
  void MonitorLoop();
  errors::error CreateRoot();
};

Server::Server(Options options, logger::LoggerPtr log) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->log = std::move(log);
}

Server::~Server() { Stop(); }

int Server::port() const { return impl_->port; }
std::string Server::address() const { return impl_->me; }

errors::error Server::Impl::CreateRoot() {
  // Does nothing when no root user is configured or when any user exists, so a restart does not
  // overwrite a stored password.
  if (options.root_user.empty()) return nullptr;
  if (options.root_password.empty()) return errors::New("the root user needs a password");
  // User changes and their Commit happen under one exclusive lock on the store.
  std::unique_lock lock(store.mu);
  if (!store.Users().empty()) return nullptr;
  Value roles = Value::Array();
  Value role = Value::Document();
  role.Set("role", Value::Str("root"));
  role.Set("db", Value::Str("admin"));
  roles.Push(std::move(role));
  store.PutUser(User{"admin", options.root_user, std::move(roles),
                     MakeCredentials(options.root_user, options.root_password, options.scram_iterations)});
  log->Infof("created root user {}", options.root_user);
  return store.Commit();
}

errors::error Server::Impl::Listen() {
  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return errors::New(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(options.port));
  std::string ip = options.bind == "localhost" ? "127.0.0.1" : options.bind;
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    return errors::New("not an IPv4 address: " + options.bind);
  }
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 512) != 0) {
    return errors::New("listen on " + options.bind + ":" + std::to_string(options.port) + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the kernel picks the port, so the real one is read back from the socket.
  port = ntohs(addr.sin_port);
  std::string host = options.bind == "0.0.0.0" ? "127.0.0.1" : options.bind;
  me = host + ":" + std::to_string(port);
  return nullptr;
}

errors::error Server::Start() {
  Impl& s = *impl_;
  if (errors::error err = s.store.Open(s.options.dbpath)) return err;
  if (errors::error err = s.CreateRoot()) return err;
  if (errors::error err = s.Listen()) return err;
  // Needs the address that Listen worked out, and must exist before the threads below use it.
  s.commands = std::make_unique<Commands>(s.store, s.options, s.log, s.me);
  s.acceptor = std::thread([&s] { s.AcceptLoop(); });
  s.monitor = std::thread([&s] { s.MonitorLoop(); });
  s.log->Infof("devdb listening on {}", s.me);
  return nullptr;
}

bool Server::Impl::Guarded() {
  std::shared_lock lock(store.mu);
  return !store.Users().empty();
}

void Server::Impl::AcceptLoop() {
  bool out_of_files = false;
  while (true) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::unique_lock lock(mu);
    // Checked before the accept result, because Stop wakes accept4 by shutting the listener down
    // and the call then returns an error.
    if (stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // The waiting connection stays queued; retrying at once would only spin.
        if (!out_of_files) log->Warnf("accept: {}; waiting for connections to close", std::strerror(errno));
        out_of_files = true;
        // The wait releases mu, which connection threads need in order to close their descriptors
        // and end the shortage.
        stop_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping; });
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      log->Errorf("accept: {}", std::strerror(errno));
      return;
    }
    out_of_files = false;
    // Finished connections are reaped only here and in Stop. Joining under mu cannot deadlock,
    // since done is set after the thread has released mu for the last time.
    conns.remove_if([](const auto& c) {
      if (!c->done) return false;
      c->thread.join();
      return true;
    });
    if (conns.size() >= static_cast<std::size_t>(options.max_connections)) {
      log->Warnf("refusing a connection: {} are open", conns.size());
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* raw = conn.get();
    std::int64_t id = next_conn++;
    // Started with mu held, so Stop cannot run between the start of the thread and its entry in
    // the list.
    conn->thread = std::thread([this, raw, id] { Serve(raw, id); });
    conns.push_back(std::move(conn));
  }
}

void Server::Impl::Serve(Connection* conn, std::int64_t id) {
  Session session;
  session.connection_id = id;
  log->Debugf("conn{} opened", id);
  constexpr std::size_t kKeptBuffer = 1 << 20;
  std::string msg;
  bool waiting = false;  // the receive time-out is on
  while (true) {
    // Worked out anew for each message: signing in lifts the time-out, and the first user created
    // imposes it on connections that have not signed in. Zero seconds means no time-out.
    bool wait = !session.authenticated && Guarded();
    if (wait != waiting) SetReceiveTimeout(conn->fd, wait ? options.idle_unauthenticated_sec : 0);
    waiting = wait;
    char header[4];
    Read r = ReadFull(conn->fd, header, 4);
    std::int32_t len = r == Read::Ok ? MessageLength(header) : 0;
    // The length counts the whole message, including the standard 16-byte header, so a smaller
    // value cannot be valid.
    if (r == Read::Ok && (len < 16 || len > kMaxMessage)) {
      log->Warnf("conn{} sent a message of {} bytes; closing", id, len);
      break;
    }
    msg.assign(header, 4);
    if (r == Read::Ok) r = ReadBody(conn->fd, msg, static_cast<std::size_t>(len));
    if (r == Read::Idle) log->Infof("conn{} idle without signing in; closing", id);
    if (r != Read::Ok) break;
    std::string problem;
    auto req = ParseMessage(msg, &problem);
    if (!req) {
      log->Warnf("conn{}: {}; closing", id, problem);
      break;
    }
    // Gives back a buffer above 1 MiB, so that one large message does not hold memory for the life
    // of the connection. The request is used afterwards and must not point into msg.
    if (msg.capacity() > kKeptBuffer) std::string().swap(msg);
    Value reply = commands->Run(session, req->command, req->db);
    if (req->no_reply) continue;
    if (!WriteFull(conn->fd, EncodeReply(*req, next_reply++, reply))) break;
  }
  log->Debugf("conn{} closed", id);
  {
    // Closing and setting -1 form one step under mu. Otherwise Stop could shut down a descriptor
    // number that the system had already given to another socket.
    std::lock_guard lock(mu);
    ::close(conn->fd);
    conn->fd = -1;
  }
  conn->done = true;
}

void Server::Impl::MonitorLoop() {
  auto next_ttl = std::chrono::steady_clock::now() + std::chrono::seconds(options.ttl_monitor_sec);
  std::unique_lock lock(mu);
  // Wakes every 250 ms to reap cursors and leaves at once when Stop notifies. Expiry runs at its
  // own, configured interval.
  while (!stop_cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping; })) {
    // mu is released during the work, so that accepting and closing connections need not wait for
    // it.
    lock.unlock();
    commands->ReapCursors();
    if (std::chrono::steady_clock::now() >= next_ttl) {
      next_ttl = std::chrono::steady_clock::now() + std::chrono::seconds(options.ttl_monitor_sec);
      // Held across Expire and Commit, so other users of the store's lock do not see removals that
      // are not yet committed.
      std::unique_lock store_lock(store.mu);
      auto now = std::chrono::system_clock::now().time_since_epoch();
      std::size_t n = store.Expire(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
      if (errors::error err = store.Commit()) log->Errorf("journal write failed: {}", errors::Text(err));
      if (n) log->Debugf("TTL monitor removed {} documents", n);
    }
    lock.lock();
  }
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // Makes a second call, such as the destructor's after an explicit Stop, do nothing. The same
    // holds if no socket was ever opened.
    if (s.stopping || s.listen_fd < 0) return;
    s.stopping = true;
    ::shutdown(s.listen_fd, SHUT_RDWR);
    for (auto& c : s.conns) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  s.stop_cv.notify_all();
  s.store.feed().WakeAll();
  if (s.acceptor.joinable()) s.acceptor.join();
  if (s.monitor.joinable()) s.monitor.join();
  // The acceptor has ended, so the list no longer changes and is read without mu. Holding mu here
  // would deadlock with threads waiting for it to close their descriptors.
  for (auto& c : s.conns) c->thread.join();
  s.conns.clear();
  ::close(s.listen_fd);
  s.log->Info("devdb stopped");
}

}  // namespace kova::tools::devdb
