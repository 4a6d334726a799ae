// The program's configuration: named options, their sources and their usage.
//
// A `Config` holds every option of the program by name. The modules that own
// options register them with `Add` (bound to a variable of theirs); start-up
// then calls `Parse` once, which fills the options from, highest precedence
// first:
//
//   1. the command line ("cmdline", or "args" for a list given to Parse),
//   2. environment variables EnvPrefix + "_" + NAME ("environ"),
//   3. the JSON configuration files listed in `config-file`, the first file
//      that names an option winning ("cfgfile"),
//   4. the parameter store under the `parameter-store-prefix` paths ("awsps"),
//   5. later, `SetMultipleWithSource` with the backend's values ("api"),
//
// and options no source sets keep the value their variable had when it was
// registered. The record remembers which source set each option, for the
// configuration report (`CurrentConfig`).
//
// Built-in options: config-file, config-file-strict, parameter-store-prefix,
// version, build-version (hidden), help, h (hidden, same as help) and
// help-json. `Parse` does not exit the process for the version and help
// switches: it writes their output and returns the exit status for the
// program's entry to end with.
//
// Errors: command-line mistakes read as the option parser has always written
// them ("flag provided but not defined: -x", "invalid value \"y\" for flag
// -x: parse error", "flag needs an argument: -x", "bad flag syntax: ---x",
// "invalid boolean value \"y\" for -b: parse error"); a configuration file
// that is not a JSON object, holds a value an option refuses, or was named
// explicitly but cannot be opened (while config-file-strict is on) fails
// Parse; bad environment and parameter-store values are skipped.
//
// Secrets: options marked with `AddSensitive` never show their value in the
// usage texts ("<sensitive>"); `CurrentConfig` flags them so the report can
// mask them. An option with a secret part (the password of an address) gets
// a redactor with `AddRedacted`: the usage texts, error texts and
// `CurrentConfig` show its value through it.
//
// Threads: registration and Parse run on the start-up path, before any task
// reads an option; after that the record is only read (CurrentConfig, the
// usage texts), which is safe from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/value.h"

namespace tq::config {

namespace aws {
class SsmClient;
}

// What the usage texts and error texts show in place of a secret's value.
inline constexpr std::string_view kSensitiveText = "<sensitive>";

// One option in the current configuration.
struct CurrentOption {
  std::string Value;   // the option's text form (clear for sensitive ones, through the redactor for redacted ones)
  std::string Source;  // "cmdline", "args", "environ", "cfgfile", "awsps", "api"; empty: default
  bool Sensitive = false;
};
using CurrentOptions = std::unordered_map<std::string, CurrentOption>;

// What the program must do after a successful Parse.
struct ParseOutcome {
  // Set when a switch (--version, --build-version, --help-json, --help) has
  // written its output: the program ends now with this status.
  std::optional<int> exit_code;
};

class Config {
 public:
  // The program's identity and the defaults of the built-in options; set
  // them before the first `Init`.
  std::string Name;
  ::tq::config::Version Version;
  std::string Synopsis;              // one paragraph for the usage text
  std::string ConfigFile;            // comma-separated configuration files (option config-file)
  std::string EnvPrefix;             // "TQ": TQ_LOG_LEVEL sets log-level
  std::string ParameterStorePrefix;  // comma-separated parameter-store paths
  std::string BuildVersion;          // printed by --build-version
  bool ConfigFileStrict = true;      // option config-file-strict

  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Creates the option table and registers the built-in options on the first
  // call; every call starts an empty record of sources.
  void Init();

  // Registers an option bound to `variable` (see value.h for the supported
  // types); its default is the variable's value now. Registering a name twice
  // is a programming error and ends the process.
  template <class T>
  void Add(T* variable, std::string_view name, std::string_view help) {
    AddValue(BindValue(variable), name, help);
  }
  void AddValue(std::unique_ptr<Value> value, std::string_view name, std::string_view help);

  // Options left out of the usage texts unless all are asked for.
  void AddHidden(std::initializer_list<std::string_view> names);
  void AddHidden(std::string_view name) { AddHidden({name}); }
  bool IsHidden(std::string_view name) const;
  // Options whose values are secrets.
  void AddSensitive(std::string_view name);
  bool IsSensitive(std::string_view name) const;
  // Options whose values hold a secret part: `redact` turns a value into
  // what may be shown.
  void AddRedacted(std::string_view name, std::function<std::string(std::string_view)> redact);
  // `value` of option `name` as texts and reports may show it.
  std::string Shown(std::string_view name, std::string value) const;

  // The process command line (program name first), read by `Parse()`.
  void SetCommandLine(int argc, const char* const* argv);
  // The environment Parse reads, as NAME=value entries; the process
  // environment when never set. The parameter-store client reads its
  // credentials, region and endpoint from the same entries.
  void SetEnviron(std::vector<std::string> environ);
  // Where the usage texts and the version go; standard output when never set.
  void SetOutput(std::function<void(std::string_view)> out);

  // Fills the options from all sources (the command line given by
  // SetCommandLine, source "cmdline"; or `args`, source "args").
  Result<ParseOutcome> Parse();
  Result<ParseOutcome> Parse(const std::vector<std::string>& args);

  // Sets every registered option named in `values` that no source has set
  // yet, recording `source` for it. Unknown names and values the option
  // refuses are skipped.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);
  void SetMultipleWithSource(std::string_view source, const std::unordered_map<std::string, std::string>& values);

  // The option values carried by environment entries PREFIX_NAME=value:
  // NAME lower-cased with '_' turned into '-' ("TQ_LOG_LEVEL=2" gives
  // log-level = 2). Entries without the prefix are left out.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environment) const;

  // The usage text (Usage writes it to the output); `all` includes hidden options.
  std::string UsageText(bool all);
  void Usage(bool all);
  // The usage as JSON, compact (followed by a line feed) or indented by two
  // spaces per level.
  std::string UsageJSONText(bool all, bool indent);
  void UsageJSON(bool all, bool indent);

  // Every registered option, hidden ones included, with value, source and
  // sensitivity.
  CurrentOptions CurrentConfig() const;

  // The source that set an option; empty when none did.
  std::string Source(std::string_view name) const;
  // The current text form of an option; nullopt for an unknown name.
  std::optional<std::string> Lookup(std::string_view name) const;
  // The positional arguments after the options of the last Parse.
  const std::vector<std::string>& Args() const { return positional_; }

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string def_value;
    std::unique_ptr<Value> value;
  };
  using SetNames = std::set<std::string, std::less<>>;

  void EnsureTable();
  Result<ParseOutcome> Parse(const std::vector<std::string>& args, std::string_view source);
  Option* Find(std::string_view name);
  // Sets an option by name as any source but the command line does; marks
  // it as set. "no such flag -x" for an unknown name.
  Error SetByName(std::string_view name, std::string_view text);
  Error SetMultiple(std::string_view source, const std::map<std::string, std::string>& values);
  Error ParseArgs(const std::vector<std::string>& args);
  Error ParseOne(const std::vector<std::string>& args, size_t& i, bool& done);
  Error ReadConfigFiles();
  Error ReadConfigFile(const std::string& path);
  Error ReadParameterStore(std::map<std::string, std::string>& out);
  std::vector<std::string> Environment() const;
  std::optional<std::string> Getenv(const std::string& name) const;
  std::string DefaultText(const Option& opt) const;
  void Write(std::string_view text);

  std::map<std::string, Option, std::less<>> options_;
  bool table_ = false;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::map<std::string, std::function<std::string(std::string_view)>, std::less<>> redacted_;
  std::map<std::string, std::string, std::less<>> sources_;
  SetNames actual_;  // options that count as set
  std::unique_ptr<aws::SsmClient> ssm_client_;

  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;

  std::vector<std::string> command_line_;
  std::optional<std::vector<std::string>> environ_;
  std::function<void(std::string_view)> out_;
  std::vector<std::string> positional_;
};

}  // namespace tq::config
