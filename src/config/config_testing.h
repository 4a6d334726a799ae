// For tests of the configuration: a scratch directory for configuration and
// shared credential files, and an agent with a representative option set.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "port/fs.h"

namespace tq::config::testing {

// A directory of the running test's own, created empty and removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           (std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~ScratchDir() { std::filesystem::remove_all(dir_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string Dir() const { return dir_.string(); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories((dir_ / name).parent_path());
    ASSERT_TRUE(port::WriteFile(Path(name), content, 0600).ok()) << Path(name);
  }

 private:
  std::filesystem::path dir_;
};

// The agent's identity and options of every kind, registered as the agent
// registers its own; `config_file` is the default configuration-file list.
struct SampleAgent {
  explicit SampleAgent(const std::string& config_file) {
    cfg.Name = "tq-vitess-metrics";
    cfg.Version = "1.9.155";
    cfg.Synopsis = "Tervane's Vitess server agent.\n";
    cfg.BuildVersion = "# Built Fri, 09 Oct 2026 02:01:59 +0000 with gcc linux/amd64 at 0123";
    cfg.ConfigFile = config_file;
    cfg.EnvPrefix = "TQ";
    cfg.Init();
    cfg.AddHidden({"dry-run"});
    cfg.AddSensitive("api-token");
    cfg.Add(&api_token, "api-token", "The token to use for API communications");
    cfg.Add(&log_level, "log-level", "Logging level (DISABLED, FATAL, ... DEBUG)");
    cfg.Add(&host_id, "host-id", "Perform work related to this host ID");
    cfg.Add(&sample_interval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
    cfg.Add(&max_sample_slots, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
    cfg.Add(&fault_duration, "fault-duration", "How long to gather extra data when there is a fault");
    cfg.Add(&aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to tq-aggregator");
    cfg.Add(&dry_run, "dry-run", "If enabled, writes to the API are muted");
    cfg.Add(&binding, "binding", "The bindings given to tq-vitess-query for this host");
    cfg.Add(&tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
    cfg.Add(&enable_offhost, "enable-offhost", "Off-host method. Options are 'false' and 'querylog'");
    cfg.SetEnviron({});
    cfg.SetOutput([this](std::string_view s) { out += s; });
  }

  // "value/source" of an option.
  std::string Show(std::string_view name) const { return cfg.Lookup(name).value_or("?") + "/" + cfg.Source(name); }

  Config cfg;
  std::string out;  // what the usage and version switches wrote
  std::string api_token;
  int64_t log_level = 4;
  uint64_t host_id = 0;
  double sample_interval = 360;
  int max_sample_slots = 7500;
  Duration fault_duration = std::chrono::seconds(15);
  bool aggr_bin_proto = true;
  bool dry_run = false;
  std::string binding;
  StringSlice tag_denylist{"uuid"};
  StringChoose enable_offhost{{{"false", 0}, {"query-log", 1}}, "false"};
};

}  // namespace tq::config::testing
