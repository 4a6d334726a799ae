#include "agents/common/links.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/common/fatal.h"
#include "agents/common/path.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/task.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"
#include "port/fs.h"

namespace tq::common {
namespace {

using namespace std::chrono_literals;

constexpr Duration kDialTimeout = 100ms;
constexpr Duration kRetryPause = 250ms;
// Failures are logged once per this many, so a peer that is away for hours
// does not flood the log.
constexpr uint64_t kWarnEvery = 240;

// Operands separated by spaces, as the fatal and warning lines print them.
template <class... A>
std::string spaced(const A&... args) {
  std::string s = Sprintln(args...);
  s.pop_back();
  return s;
}

// The directory part of `path` as the path rules see it: "." when there is
// none.
std::string parentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(std::string_view(path).substr(0, slash + 1));
}

// The state one link's tasks share: the link task, its watcher and the
// handler tasks. `mu_` guards the connection slots, the stop signal slot
// and the handler list; handlers never run with it held.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::string path, std::string checkinName, bool active, std::vector<CommFunc> handlers, LinkOptions options,
       LinkChannels channels)
      : path_(std::move(path)),
        checkinName_(std::move(checkinName)),
        active_(active),
        options_(std::move(options)),
        clock_(options_.clock ? options_.clock : &RealClock()),
        channels_(std::move(channels)) {
    for (CommFunc& h : handlers) handlers_.push_back(std::make_shared<const CommFunc>(std::move(h)));
    if (!options_.fatal) options_.fatal = [](const std::string& m) { log::Fatalf("%s", m); };
    if (!options_.held) options_.held = [](const std::string& m) { Fatalf(5, "%s", m); };
    if (!options_.dial) options_.dial = npipe::DialTimeout;
  }

  void Run();

 private:
  void checkIn(std::string_view status, std::string_view event = "") {
    if (!checkinName_.empty()) checkin::Update(checkinName_, status, event);
  }

  void watch();
  void passiveLoop();
  void activeLoop();
  // With mu_ held: the link's stop signal and every connection and stop
  // signal it holds are closed (listener too).
  void closeAllLocked();
  // Drops the handlers that are done for good; none left stops the link.
  // Only while no handler task runs.
  void removeDroppedHandlers();
  // With mu_ held: one task per handler on the current connection, unless the
  // link is stopping.
  void startHandlersLocked(const char* restartName);
  void handlerEnded(size_t index, CommFuncExitcode code, const std::shared_ptr<npipe::PipeConn>& conn,
                    const std::shared_ptr<multicloseChanType>& restart);
  // Records an accept or dial failure and pauses; false when the link is
  // stopping.
  void failed(const char* what, const Error& err);

  const std::string path_;
  const std::string checkinName_;
  const bool active_;
  LinkOptions options_;
  const Clock* clock_;
  const LinkChannels channels_;
  std::shared_ptr<multicloseChanType> intStop_;  // set before the link's other tasks start
  const std::shared_ptr<Signal> bodyDone_ = MakeSignal();
  WaitGroup running_;      // handler tasks
  uint64_t failures_ = 0;  // the link task's own

  std::mutex mu_;
  std::shared_ptr<npipe::PipeListener> listener_;
  std::shared_ptr<npipe::PipeConn> conn_;
  std::shared_ptr<npipe::PipeConn> prevConn_;
  std::shared_ptr<multicloseChanType> restart_;
  std::vector<std::shared_ptr<const CommFunc>> handlers_;  // null: done for good
};

void Link::Run() {
  checkIn(checkin::kStarted);
  intStop_ = std::make_shared<multicloseChanType>(active_ ? "intActive" : "intPassive");
  // The watcher starts before any set-up step, so that even a link whose
  // set-up failed reports its end through exitCompleted.
  Go("linkWatcher", [self = shared_from_this()] { self->watch(); });
  struct Finish {
    Link* l;
    ~Finish() {
      l->intStop_->close();
      l->checkIn(checkin::kExited);
      l->bodyDone_->Close();
    }
  } finish{this};
  if (active_) {
    activeLoop();
  } else {
    passiveLoop();
  }
}

void Link::watch() {
  RecvCase<Unit> request(channels_.exitRequest);
  RecvCase<Unit> stop(intStop_->Ch);
  if (Select({&request, &stop}) == 0) intStop_->close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    closeAllLocked();
  }
  bodyDone_->Recv();
  running_.Wait();
  channels_.exitCompleted->Close();
}

void Link::closeAllLocked() {
  if (listener_) (void)listener_->Close();
  if (conn_) (void)conn_->Close();
  if (prevConn_) (void)prevConn_->Close();
  if (restart_) restart_->close();
}

void Link::removeDroppedHandlers() {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(handlers_, nullptr);
  if (handlers_.empty()) intStop_->close();
}

void Link::startHandlersLocked(const char* restartName) {
  if (!conn_ || intStop_->isClosed()) return;
  restart_ = std::make_shared<multicloseChanType>(restartName);
  for (size_t i = 0; i < handlers_.size(); ++i) {
    if (!handlers_[i]) continue;
    running_.Add();
    Go("linkHandler", [self = shared_from_this(), i, h = handlers_[i], conn = conn_, restart = restart_] {
      const CommFuncExitcode code = (*h)(conn, restart->Ch);
      self->handlerEnded(i, code, conn, restart);
    });
  }
}

void Link::handlerEnded(size_t index, CommFuncExitcode code, const std::shared_ptr<npipe::PipeConn>& conn,
                        const std::shared_ptr<multicloseChanType>& restart) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (code == kCommHandlerDone) {
      handlers_[index] = nullptr;
      bool left = false;
      for (const auto& h : handlers_) left = left || h != nullptr;
      if (!left) intStop_->close();
    } else {
      (void)conn->Close();
      restart->close();
      if (code >= kCommStopLink) intStop_->close();
    }
  }
  running_.Done();
}

void Link::failed(const char* what, const Error& err) {
  checkIn(checkin::kError, err.message());
  if (++failures_ % kWarnEvery == 0) log::Warnln(what, err);
  clock_->SleepFor(kRetryPause, intStop_->Ch.get());
}

void Link::passiveLoop() {
  const std::string dir = parentDir(path_);
  if (dir.empty() || dir == "." || dir.back() == '/' || dir.back() == '\\') {
    return options_.fatal(spaced("invalid socket path", path_));
  }
  // A socket at the path is left to Listen, which tells a live owner (whose
  // link must not be taken over) from one left by a dead process. Anything
  // else in the way is removed; when there was nothing to remove, the run
  // directory may be missing too.
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(path_, ec);
  if (ec || st.type() != std::filesystem::file_type::socket) {
    if (port::Remove(path_)) {
      if (Error err = port::MkdirAll(dir, 0755)) return options_.fatal(spaced("error creating run dir:", err));
    }
  }
  if (Result<std::string> name = ResolveSocketName(path_); !name.ok()) return options_.fatal(spaced(name.error()));
  Result<std::unique_ptr<npipe::PipeListener>> listening = npipe::Listen(path_);
  // A live owner: the instance before this one may still be stopping.
  const SteadyTime giveUp = clock_->Monotonic() + options_.heldWait;
  while (!listening.ok() && listening.error().Is(ErrorCode::kBusy) && clock_->Monotonic() < giveUp &&
         !intStop_->isClosed()) {
    clock_->SleepFor(kRetryPause, intStop_->Ch.get());
    listening = npipe::Listen(path_);
  }
  if (intStop_->isClosed()) return;
  if (!listening.ok() && listening.error().Is(ErrorCode::kBusy)) {
    return options_.held(Sprintf("%v: another instance holds the link after %v", listening.error(), options_.heldWait));
  }
  if (!listening.ok()) return options_.fatal(spaced(listening.error()));
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);  // best effort
  {
    std::lock_guard<std::mutex> lock(mu_);
    listener_ = std::move(*listening);
    restart_ = std::make_shared<multicloseChanType>("restartPassive");
    if (intStop_->isClosed()) (void)listener_->Close();  // the watcher has been and gone
  }
  struct CloseListener {
    Link* l;
    ~CloseListener() {
      std::lock_guard<std::mutex> lock(l->mu_);
      (void)l->listener_->Close();
    }
  } closeListener{this};

  while (!intStop_->isClosed()) {
    std::shared_ptr<npipe::PipeListener> listener;
    {
      std::lock_guard<std::mutex> lock(mu_);
      prevConn_ = std::move(conn_);
      conn_ = nullptr;
      listener = listener_;
    }
    Result<std::unique_ptr<npipe::PipeConn>> accepted = listener->Accept();
    Error err = accepted.error();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (accepted.ok()) {
        if (!*accepted) {
          err = ErrEOF();
        } else if (intStop_->isClosed()) {
          (void)(*accepted)->Close();
        } else {
          conn_ = std::move(*accepted);
        }
      }
      // The previous connection's handlers are told to stop; the new ones
      // start only once they all have.
      if (prevConn_) (void)prevConn_->Close();
      prevConn_ = nullptr;
      restart_->close();
    }
    running_.Wait();
    removeDroppedHandlers();
    if (intStop_->isClosed()) break;
    if (err) {
      failed("error accepting connection:", err);
      continue;
    }
    checkIn(checkin::kOK);
    std::lock_guard<std::mutex> lock(mu_);
    startHandlersLocked("restartPassive2");
  }
}

void Link::activeLoop() {
  if (Result<std::string> name = ResolveSocketName(path_); !name.ok()) {
    return options_.fatal(spaced("error resolving address:", path_, name.error()));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    restart_ = std::make_shared<multicloseChanType>("restartActive");
  }
  for (;;) {
    running_.Wait();
    removeDroppedHandlers();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (conn_) (void)conn_->Close();
      conn_ = nullptr;
      restart_->close();
    }
    if (intStop_->isClosed()) break;
    Result<std::unique_ptr<npipe::PipeConn>> dialed = options_.dial(path_, kDialTimeout);
    if (dialed.ok() && !*dialed) dialed = ErrEOF();
    if (intStop_->isClosed()) {
      if (dialed.ok()) (void)(*dialed)->Close();
      break;
    }
    if (!dialed.ok()) {
      failed("error dialing connection:", dialed.error());
      continue;
    }
    checkIn(checkin::kOK);
    std::lock_guard<std::mutex> lock(mu_);
    if (intStop_->isClosed()) {
      (void)(*dialed)->Close();
      continue;
    }
    conn_ = std::move(*dialed);
    startHandlersLocked("restartActive2");
  }
}

}  // namespace

Result<std::string> ResolveSocketName(std::string_view path) {
  std::string name = telemetry::ScrubMetricNameComponent(TrimSpace(path));
  if (name.empty() || name.find('?') != std::string::npos) {
    return Error::New(ErrorCode::kInvalid, "invalid socket name");
  }
  return name;
}

LinkChannels ConnectAgents(const std::string& path, const std::string& checkinName, bool active, TaskStarter starter,
                           std::vector<CommFunc> handlers, LinkOptions options) {
  LinkChannels channels{MakeSignal(), MakeSignal()};
  if (handlers.empty()) {
    channels.exitCompleted->Close();
    return channels;
  }
  if (!starter) starter = [](std::string_view name, std::function<void()> body) { Go(name, std::move(body)); };
  auto link = std::make_shared<Link>(path, checkinName, active, std::move(handlers), std::move(options), channels);
  starter(checkinName.empty() ? "ConnectAgents" : checkinName, [link] { link->Run(); });
  return channels;
}

}  // namespace tq::common
