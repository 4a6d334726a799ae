/*
 * Resolves a client's profile, credentials, region and endpoint from an environment lookup and two
 * INI files. LoadDefaultConfig settles the profile and the file paths first, parses both files,
 * and then works through the settings in that order, returning at the first error. The endpoint
 * comes last because its default is built from the region. An empty environment variable counts as
 * unset throughout. The section pointers refer into the parsed files, which therefore stay alive
 * and unchanged until the function returns.
 */
#include "config/aws/shared_config.h"

#include "base/gofmt.h"
#include "base/strings.h"
#include "port/fs.h"

namespace tq::config::aws {

namespace {

// What is cut from the ends of lines, names and values: blanks and the '\r'
// of a CRLF file. Other control bytes are kept as text.
constexpr std::string_view kBlanks = " \t\r";

// Builds the service part of a variable name: "ssm" becomes "SSM" and "my-api" becomes "MY_API".
// Only ASCII letters change, whatever the locale.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-' || c == ' ') c = '_';
  }
  return out;
}

// Turning an empty value into nullopt lets the caller's fallback chain go on to the next source.
std::optional<std::string> NonEmpty(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// A shared file, or an empty one when it cannot be read.
IniFile LoadIni(const std::optional<std::string>& path) {
  // There is no path when neither the file's own variable nor HOME is set.
  if (!path) return {};
  Result<std::string> text = port::ReadFile(*path);
  if (!text.ok()) return {};
  return ParseIni(*text);
}

// Returns null for an absent section, which Get accepts, so callers can look up keys without
// checking first.
const std::map<std::string, std::string>* Section(const IniFile& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() ? nullptr : &it->second;
}

std::string Get(const std::map<std::string, std::string>* s, const std::string& key) {
  if (s == nullptr) return "";
  auto it = s->find(key);
  return it == s->end() ? "" : it->second;
}

}  // namespace

// A section header that appears twice reopens the same map, so its keys are merged and a later
// duplicate key replaces the earlier value.
IniFile ParseIni(std::string_view text) {
  IniFile out;
  std::map<std::string, std::string>* section = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // The line is consumed before it is examined, so every continue below still makes progress. A
    // last line without a newline takes the rest of the text.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Indented lines continue a nested property ("s3 =" and its keys): skipped.
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    std::string_view line = Trim(raw, kBlanks);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        // Without this, the keys after a broken header would land in the section before it.
        section = nullptr;
        continue;
      }
      // "[profile  name]" and "[name]" keep single blanks between words.
      std::string name;
      for (const char c : Trim(line.substr(1, close - 1), kBlanks)) {
        if ((c == ' ' || c == '\t') && (name.empty() || name.back() == ' ')) continue;
        name += (c == '\t' ? ' ' : c);
      }
      section = &out[name];
      continue;
    }
    // This test comes after the header test, so an indented header still opens a section while an
    // indented property is dropped.
    if (section == nullptr || indented) continue;
    // Only the first '=' separates, so "key = v = w" keeps "v = w" as its value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    (*section)[ToLower(Trim(line.substr(0, eq), kBlanks))] = std::string(Trim(line.substr(eq + 1), kBlanks));
  }
  return out;
}

Result<ClientConfig> LoadDefaultConfig(std::string_view service, const EnvLookup& env) {
  ClientConfig cfg;
  const std::optional<std::string> named_profile = NonEmpty(env, "AWS_PROFILE");
  cfg.profile = named_profile.value_or("default");

  const std::optional<std::string> home = NonEmpty(env, "HOME");
  std::optional<std::string> cred_path = NonEmpty(env, "AWS_SHARED_CREDENTIALS_FILE");
  std::optional<std::string> conf_path = NonEmpty(env, "AWS_CONFIG_FILE");
  if (!cred_path && home) cred_path = *home + "/.aws/credentials";
  if (!conf_path && home) conf_path = *home + "/.aws/config";
  const IniFile cred_file = LoadIni(cred_path);
  const IniFile conf_file = LoadIni(conf_path);

  const auto* cred_section = Section(cred_file, cfg.profile);
  // The two files name sections differently: profile "prod" is [prod] in the credentials file but
  // [profile prod] in the config file.
  const auto* conf_section =
      Section(conf_file, cfg.profile == "default" ? std::string("default") : "profile " + cfg.profile);
  if (conf_section == nullptr && cfg.profile == "default") conf_section = Section(conf_file, "profile default");
  // Only a profile that was asked for by name must exist. The check precedes the credentials, so a
  // wrong name fails even when the environment holds both keys.
  if (named_profile && cred_section == nullptr && conf_section == nullptr) {
    return Errorf("shared config profile %q not found", cfg.profile);
  }

  // Credentials.
  const std::optional<std::string> env_key = NonEmpty(env, "AWS_ACCESS_KEY_ID");
  const std::optional<std::string> env_secret = NonEmpty(env, "AWS_SECRET_ACCESS_KEY");
  // The two variables count only as a pair; with one of them missing, both are ignored and the
  // files are used.
  if (env_key && env_secret) {
    cfg.credentials.AccessKeyId = *env_key;
    cfg.credentials.SecretAccessKey = *env_secret;
    cfg.credentials.SessionToken = NonEmpty(env, "AWS_SESSION_TOKEN").value_or("");
  } else {
    // Each section is taken whole or passed over, so a key id is not combined with a secret from
    // the other file.
    for (const auto* s : {cred_section, conf_section}) {
      Credentials c{Get(s, "aws_access_key_id"), Get(s, "aws_secret_access_key"), Get(s, "aws_session_token")};
      if (c.HasKeys()) {
        cfg.credentials = std::move(c);
        break;
      }
    }
  }
  if (!cfg.credentials.HasKeys()) {
    return Errorf(
        "no credentials for the parameter store: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, "
        "or give profile %q aws_access_key_id and aws_secret_access_key in the shared credentials file",
        cfg.profile);
  }

  // Region.
  if (auto r = NonEmpty(env, "AWS_REGION")) {
    cfg.region = *r;
  } else if (auto d = NonEmpty(env, "AWS_DEFAULT_REGION")) {
    cfg.region = *d;
  } else {
    cfg.region = Get(conf_section, "region");
    if (cfg.region.empty()) cfg.region = Get(cred_section, "region");
  }
  if (cfg.region.empty()) {
    return Errorf("no region for the parameter store: set AWS_REGION or give profile %q a region in %s", cfg.profile,
                  conf_path.value_or("the shared config file"));
  }
  // The region becomes part of the default host name and of the '/'-separated signing scope, so a
  // '/' or '.' in it would alter their structure.
  for (const char c : cfg.region) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
      return Errorf("invalid region %q", cfg.region);
    }
  }

  // Endpoint.
  std::optional<std::string> endpoint = NonEmpty(env, "AWS_ENDPOINT_URL_" + Upper(service));
  if (!endpoint) endpoint = NonEmpty(env, "AWS_ENDPOINT_URL");
  if (endpoint) {
    cfg.endpoint = *endpoint;
    while (!cfg.endpoint.empty() && cfg.endpoint.back() == '/') cfg.endpoint.pop_back();
    if (cfg.endpoint.rfind("https://", 0) != 0 && cfg.endpoint.rfind("http://", 0) != 0) {
      return Errorf("invalid endpoint URL %q: it must start with https:// or http://", *endpoint);
    }
  } else {
    const bool china = cfg.region.rfind("cn-", 0) == 0;
    cfg.endpoint = Sprintf("https://%s.%s.%s", service, cfg.region, china ? "amazonaws.com.cn" : "amazonaws.com");
  }
  return cfg;
}

}  // namespace tq::config::aws
