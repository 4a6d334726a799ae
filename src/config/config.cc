/*
 * Keeps a table of named options and fills it from the command line, the environment, JSON files
 * and a parameter store, in that order. The first source to set an option wins, because its name
 * goes into actual_ and later sources skip the names found there; sources_ records who set it.
 * Parse runs a preliminary pass to learn which files and store prefixes are in play, puts the
 * bookkeeping back, and then runs the main pass. Values that end up in messages go through Shown,
 * which masks them where needed.
 */
#include "config/config.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "base/gofmt.h"
#include "base/strings.h"
#include "config/aws/ssm.h"
#include "port/fs.h"
#include "port/process.h"

namespace tq::config {

namespace {

// Deeper configuration files are refused while they are decoded: no real
// configuration nests more than a few levels, and the text form of a value is
// built recursively, so the limit keeps that well inside any thread's stack.
constexpr int kMaxJsonDepth = 1000;

// Thrown out of the parser's callback. It is unrelated to the JSON library's exceptions, so the
// handler can tell a file nested too deeply from one with bad syntax.
struct TooDeep {};

// The text an option is set from for one JSON value: texts as they are,
// true/false, numbers in the shortest form of a 64-bit float (1e+06 from
// 1000000), other values in their bracketed form and null as <nil>.
std::string JsonValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers take the same way as floats, so 5 gives "5" and 1000000 gives "1e+06"; an
      // option's Set has to accept both forms.
      return FormatFloat(v.get<double>(), 'g', -1);
    default:
      return Sprint(v);
  }
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once, so the text is out even if the process ends without closing its streams.
  std::fflush(stdout);
}

}  // namespace

Config::Config() = default;
Config::~Config() = default;

void Config::EnsureTable() {
  if (table_) return;
  // Set before the first AddValue, which calls EnsureTable itself; set later, the two would call
  // each other without end.
  table_ = true;
  AddValue(BindValue(&ConfigFile), "config-file", "Read configuration from this array of files");
  AddValue(BindValue(&ConfigFileStrict), "config-file-strict",
           "Return an error if any of config-file files don't exist or can't be read from");
  AddValue(BindValue(&ParameterStorePrefix), "parameter-store-prefix", "Parameter store prefixes comma separated");
  AddValue(BindValue(&version_), "version", "Show version and exit");
  AddValue(BindValue(&build_version_), "build-version", "Show build version and exit");
  AddValue(BindValue(&help_), "help", "Show this usage message");
  // Both names write to the same field, so either one asks for the usage text.
  AddValue(BindValue(&help_), "h", "Show this usage message");
  AddValue(BindValue(&help_json_), "help-json", "Show this usage message as JSON");
  AddHidden({"h", "build-version"});
}

// Forgets only where values came from. The values and the names in actual_ survive, so options set
// before Parse keep their precedence.
void Config::Init() {
  EnsureTable();
  sources_.clear();
}

// Takes over `value`. The built-in options are registered first, so a program that adds its own
// "help" or "version" ends here as a redefinition.
void Config::AddValue(std::unique_ptr<Value> value, std::string_view name, std::string_view help) {
  EnsureTable();
  if (options_.contains(name)) {
    port::WriteStderr(Sprintf("%s flag redefined: %s\n", Name, name));
    std::abort();
  }
  Option opt;
  opt.name = std::string(name);
  opt.help = std::string(help);
  // The default is whatever the bound value holds at registration, so a program has to set its
  // defaults before it adds the option. It must also be read before `value` is moved away.
  opt.def_value = value->String();
  opt.value = std::move(value);
  options_.emplace(opt.name, std::move(opt));
}

void Config::AddHidden(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) hidden_.emplace_back(n);
}

bool Config::IsHidden(std::string_view name) const {
  for (const std::string& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

void Config::AddSensitive(std::string_view name) { sensitive_.emplace(name); }

bool Config::IsSensitive(std::string_view name) const { return sensitive_.contains(name); }

void Config::AddRedacted(std::string_view name, std::function<std::string(std::string_view)> redact) {
  redacted_.insert_or_assign(std::string(name), std::move(redact));
}

// Masking as sensitive comes before a redact function, so an option registered for both shows only
// the fixed text. Other values come back unchanged.
std::string Config::Shown(std::string_view name, std::string value) const {
  if (IsSensitive(name)) return std::string(kSensitiveText);
  if (auto it = redacted_.find(name); it != redacted_.end()) return it->second(value);
  return value;
}

void Config::SetCommandLine(int argc, const char* const* argv) {
  command_line_.clear();
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) command_line_.emplace_back(argv[i]);
}

void Config::SetEnviron(std::vector<std::string> environ) { environ_ = std::move(environ); }

void Config::SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

void Config::Write(std::string_view text) {
  if (out_) {
    out_(text);
  } else {
    WriteStdout(text);
  }
}

// Once SetEnviron was called, even with an empty list, the process environment is no longer
// consulted.
std::vector<std::string> Config::Environment() const { return environ_ ? *environ_ : port::Environ(); }

std::optional<std::string> Config::Getenv(const std::string& name) const {
  if (!environ_) return port::Getenv(name);
  for (const std::string& e : *environ_) {
    // The '=' right after the name makes this an exact match: HOME does not match "HOMEDIR=x". The
    // size check comes first so that the index is valid. The first matching entry wins.
    if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0) {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

Config::Option* Config::Find(std::string_view name) {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

// Gives nothing for an unknown option, which differs from a known one whose text is empty.
std::optional<std::string> Config::Lookup(std::string_view name) const {
  auto it = options_.find(name);
  if (it == options_.end()) return std::nullopt;
  return it->second.value->String();
}

std::string Config::Source(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

Error Config::SetByName(std::string_view name, std::string_view text) {
  Option* opt = Find(name);
  if (opt == nullptr) return Errorf("no such flag -%v", name);
  TQ_RETURN_IF_ERROR(opt->value->Set(text));
  // Marked only after Set succeeded, so a rejected value leaves the option open to a later source.
  actual_.emplace(name);
  return Error();
}

// Goes through all values even when some fail, and returns the last error. An unknown name counts
// as a failure as well, so callers that expect foreign names drop the result.
Error Config::SetMultiple(std::string_view source, const std::map<std::string, std::string>& values) {
  Error last;
  for (const auto& [name, text] : values) {
    if (actual_.contains(name)) continue;
    if (Error err = SetByName(name, text)) {
      last = err;
      continue;
    }
    sources_[name] = std::string(source);
  }
  return last;
}

void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) {
  // Needed when this runs before Parse: without the table the built-in options would be unknown
  // names.
  EnsureTable();
  (void)SetMultiple(source, values);
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::unordered_map<std::string, std::string>& values) {
  // The ordered copy makes the order of setting independent of the hash table.
  SetMultipleWithSource(source, std::map<std::string, std::string>(values.begin(), values.end()));
}

// Turns environment entries into option names. With the prefix "APP", "APP_CONFIG_FILE=a=b"
// becomes "config-file" with the value "a=b": the first '=' ends the name, and later ones belong
// to the value.
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& environment) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const std::string& e : environment) {
    const size_t eq = e.find('=');
    // An '=' inside the prefix's length is turned away here, which also keeps the subtraction
    // below from wrapping round.
    if (eq == std::string::npos || eq < prefix.size() || e.compare(0, prefix.size(), prefix) != 0) continue;
    std::string name = e.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') {
        c = '-';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    // If two entries give the same name, the later one stays.
    out[name] = e.substr(eq + 1);
  }
  return out;
}

// One argument (and its value) of the command line, as the option parser
// has always read them.
Error Config::ParseOne(const std::vector<std::string>& args, size_t& i, bool& done) {
  if (i >= args.size()) {
    done = true;
    return Error();
  }
  const std::string& s = args[i];
  // A lone "-" or a text without a dash is the first positional argument and ends the options; `i`
  // still points at it.
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return Error();
  }
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      ++i;
      done = true;
      return Error();
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", s);
  ++i;
  bool has_value = false;
  std::string value;
  // Only the first '=' splits, so "--a=b=c" sets a to "b=c". Position 0 was ruled out above.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  Option* opt = Find(name);
  if (opt == nullptr) return Errorf("flag provided but not defined: -%s", name);
  // The value goes into the error text (and from there into the log), so a
  // secret's is masked.
  auto shown = [&] { return Shown(name, value); };
  // A boolean takes a value only after '='. "-version false" therefore sets version to true, and
  // "false" becomes the first positional argument.
  if (opt->value->IsBoolFlag()) {
    if (has_value) {
      if (Error err = opt->value->Set(value)) return Errorf("invalid boolean value %q for -%s: %v", shown(), name, err);
    } else {
      if (Error err = opt->value->Set("true")) return Errorf("invalid boolean flag %s: %v", name, err);
    }
  } else {
    if (!has_value && i < args.size()) {
      // The next argument is taken even if it starts with a dash: "-config-file -x" names a file
      // "-x".
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Errorf("flag needs an argument: -%s", name);
    if (Error err = opt->value->Set(value)) return Errorf("invalid value %q for flag -%s: %v", shown(), name, err);
  }
  actual_.emplace(name);
  return Error();
}

Error Config::ParseArgs(const std::vector<std::string>& args) {
  size_t i = 0;
  bool done = false;
  while (!done) TQ_RETURN_IF_ERROR(ParseOne(args, i, done));
  // What the options left over. After "--" this starts behind it, since ParseOne had stepped past
  // it.
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Error();
}

Error Config::ReadConfigFiles() {
  // Files are read in list order and a name once set is skipped, so the earlier file wins for an
  // option that both contain.
  for (const std::string& path : Split(ConfigFile, ',')) TQ_RETURN_IF_ERROR(ReadConfigFile(path));
  return Error();
}

Error Config::ReadConfigFile(const std::string& path) {
  Result<std::string> data = port::ReadFile(path);
  if (!data.ok()) {
    // Strictness applies only to a file list that some source has set. The preliminary pass clears
    // actual_ before reading files, so a missing file is normally reported in the main pass.
    if (actual_.contains("config-file") && ConfigFileStrict) return data.error();
    return Error();  // a default file that is not there, or one we may not read
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*data, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth >= kMaxJsonDepth) throw TooDeep{};  // depth 0 is the outermost value
      return true;
    });
  } catch (const TooDeep&) {
    return Errorf("%s: exceeded max depth", path);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drops the library's "[json.exception...] " tag and keeps the readable part of the message.
    if (const size_t close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return Errorf("%s: %s", path, what);
  }
  if (!doc.is_object()) return Errorf("%s: the configuration is a JSON %s, not an object", path, doc.type_name());
  for (const auto& [name, value] : doc.items()) {
    // Checked before the value is converted, so a bad value for an option that is already set does
    // no harm.
    if (actual_.contains(name)) continue;
    if (Find(name) == nullptr) continue;  // not an option of this program
    const std::string text = JsonValueText(value);
    // Unlike a bad environment variable, a bad value in a file ends the parsing. The message
    // passes through Shown because it quotes the value.
    if (Error err = SetByName(name, text)) {
      const std::string shown = Shown(name, text);
      return Errorf("%s: invalid value %q for option %s: %v", path, shown, name, err);
    }
    sources_[name] = "cfgfile";
  }
  return Error();
}

// Only collects names and values; setting them is left to the caller. Earlier prefixes win,
// because try_emplace keeps an entry that exists.
Error Config::ReadParameterStore(std::map<std::string, std::string>& out) {
  for (std::string prefix : Split(ParameterStorePrefix, ',')) {
    // The slash makes the names come out clean: with "/app" as prefix, "/app/x" is stored as "x"
    // and not as "/x". An empty prefix becomes "/".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::string token;
    std::set<std::string> seen;
    // A store that hands out tokens without end must not hold start-up for ever.
    constexpr int kMaxPages = 1000;
    for (int pages = 0;; ++pages) {
      if (pages == kMaxPages) return Errorf("parameter store: more than %d pages under %s", kMaxPages, prefix);
      TQ_ASSIGN_OR_RETURN(aws::ParametersPage page, ssm_client_->GetParametersByPath(prefix, false, true, token));
      for (aws::Parameter& p : page.Parameters) {
        // A name no longer than the prefix has nothing left to serve as an option name.
        if (p.Name.size() <= prefix.size()) continue;
        std::string name = p.Name.starts_with(prefix) ? p.Name.substr(prefix.size()) : p.Name;
        out.try_emplace(std::move(name), p.Value.value_or(""));
      }
      // An empty token marks the last page. A token seen before would only repeat earlier pages,
      // so it ends the loop too, without an error; the current page has been taken by then.
      if (page.NextToken.empty() || !seen.insert(page.NextToken).second) break;
      token = page.NextToken;
    }
  }
  return Error();
}

Result<ParseOutcome> Config::Parse() { return Parse(command_line_, "cmdline"); }

Result<ParseOutcome> Config::Parse(const std::vector<std::string>& args) { return Parse(args, "args"); }

Result<ParseOutcome> Config::Parse(const std::vector<std::string>& args, std::string_view source) {
  Init();
  // Entries are split at their first '=', so a prefix containing one could never match.
  if (EnvPrefix.find('=') != std::string::npos) {
    return Error::New(ErrorCode::kInvalid, "invalid character in environment prefix: '='");
  }
  const std::map<std::string, std::string> env_values = Normalize(Environment());

  // Preliminary pass: which configuration files and parameter-store paths
  // are in play depends on all sources, so read them all once. The values
  // stay until the main pass overwrites them; what counts as set and the
  // file list are put back.
  {
    // Copies are needed because the pass below changes both, and restore runs on each way out of
    // it.
    const SetNames saved_actual = actual_;
    const std::string saved_config_file = ConfigFile;
    auto restore = [&] {
      actual_ = saved_actual;
      ConfigFile = saved_config_file;
      sources_.clear();
    };
    if (Error err = ParseArgs(args)) {
      restore();
      return err;
    }
    // Cleared between the sources so that an earlier one does not hold back a later one: in this
    // pass each source gets to name files and prefixes.
    actual_.clear();
    (void)SetMultiple("environ", env_values);
    actual_.clear();
    if (!ConfigFile.empty()) {
      if (Error err = ReadConfigFiles()) {
        restore();
        return err;
      }
    }
    restore();
  }

  // restore left ParameterStorePrefix alone, so here it still has what the preliminary pass found
  // in any source. The reset drops a client from an earlier Parse.
  ssm_client_.reset();
  if (!ParameterStorePrefix.empty()) {
    TQ_ASSIGN_OR_RETURN(aws::ClientConfig cfg,
                        aws::LoadDefaultConfig("ssm", [this](const std::string& n) { return Getenv(n); }));
    ssm_client_ = std::make_unique<aws::SsmClient>(std::move(cfg));
  }

  // Main pass. The command line first; an option it set gets its source
  // when the value differs from what it was before.
  std::map<std::string, std::string, std::less<>> noted;
  // Filled only if options were set before this call, for example through SetMultipleWithSource or
  // an earlier Parse.
  for (const std::string& name : actual_) noted[name] = Lookup(name).value_or("");
  TQ_RETURN_IF_ERROR(ParseArgs(args));
  for (const std::string& name : actual_) {
    auto it = noted.find(name);
    // An option not set before counts as empty text and not as its default. "-help" gives "true"
    // and gets a source, while an option set to an empty text gets none.
    if (Lookup(name).value_or("") != (it == noted.end() ? std::string() : it->second)) {
      sources_[name] = std::string(source);
    }
  }

  // Answered before the main pass reads the environment, files and store.
  if (version_) {
    Write(Sprintf("%s version %v\n", Name, Version));
    return ParseOutcome{0};
  }
  if (build_version_) {
    Write(BuildVersion + "\n");
    return ParseOutcome{0};
  }

  (void)SetMultiple("environ", env_values);  // unknown or bad variables are skipped
  if (!ConfigFile.empty()) TQ_RETURN_IF_ERROR(ReadConfigFiles());
  // The store comes last, so it fills only the options that no other source has set.
  if (ssm_client_) {
    std::map<std::string, std::string> values;
    TQ_RETURN_IF_ERROR(ReadParameterStore(values));
    (void)SetMultiple("awsps", values);  // bad values are skipped
  }

  // Asked for both forms of help, the JSON one is written.
  if (help_json_) {
    Write(UsageJSONText(false, false));
    return ParseOutcome{0};
  }
  if (help_) {
    Write(UsageText(false));
    return ParseOutcome{0};
  }
  return ParseOutcome{};
}

// Takes a snapshot of all options, hidden ones included. Redact functions are applied to the
// texts; for sensitive options the entry carries a flag instead of the fixed text that Shown would
// give.
CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, opt] : options_) {
    std::string value = opt.value->String();
    if (auto it = redacted_.find(name); it != redacted_.end()) value = it->second(value);
    out.emplace(name, CurrentOption{std::move(value), Source(name), IsSensitive(name)});
  }
  return out;
}

}  // namespace tq::config
