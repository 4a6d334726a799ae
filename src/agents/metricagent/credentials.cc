/*
 * Turns a JSON text into a table of credential sets keyed by host and port, and picks the closest
 * set for an asked address. ReadCredentialsFile hands the file's text to ParseCredentials, which
 * chooses between the flat and the keyed form, splits keys with GetHostPortFromBinding and
 * collects members through FlatObject. The finished map moves into a credsContainer, whose lookups
 * only read it. Errors and summaries are built from keys, kinds, positions and error numbers, so
 * values leave only through GetCredsForHostPort.
 */
#include "agents/metricagent/credentials.h"

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/strings.h"
#include "port/fs.h"

namespace tq::metricagent {
namespace {

const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    default:
      return "number";
  }
}

// The members of a flat object of texts; the error names the member, not its value.
Result<Credentials> FlatObject(const nlohmann::json& obj, std::string_view where) {
  Credentials out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // No conversion is tried: a port written as the number 3306 is refused and has to be the text
    // "3306".
    if (!it->is_string()) {
      return Error::New(Sprintf("json: cannot use %s value of %q%s as a text", KindName(*it), it.key(), where));
    }
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

}  // namespace

Credentials credsContainer::GetCredsForHostPort(const HostPort& hp) const {
  const Credentials* best = nullptr;
  // The rank counts fields matched through "*", so it runs from 0 to 2, and 3 lets the first
  // candidate win.
  int best_rank = 3;
  for (const auto& [key, creds] : credentials_) {
    int rank = 0;
    if (key.host != hp.host) {
      if (key.host != "*" && hp.host != "*") continue;
      ++rank;
    }
    if (key.port != hp.port) {
      if (key.port != "*" && hp.port != "*") continue;
      ++rank;
    }
    // The strict comparison keeps the earlier map entry on a tie. Asked for db1:3306 with only
    // "*:3306" and "db1:*", both rank 1, it returns "*:3306", because "*" sorts before "d".
    if (rank < best_rank) {
      best = &creds;
      best_rank = rank;
    }
  }
  return best ? *best : Credentials{};
}

std::string credsContainer::String() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, creds] : credentials_) {
    if (!first) out += ", ";
    first = false;
    out += key.host + ":" + key.port + " " + CredsSummary(creds);
  }
  return out + "}";
}

Error GetHostPortFromBinding(std::string_view text, std::string* host, std::string* port) {
  // Checked first, since "a:1,b:2" would otherwise split at its last ':' into host "a:1,b" and
  // port "2".
  if (text.find(',') != std::string_view::npos) return Error::New("unexpected ','");
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return Error::New("expected ':'");
  const std::string_view h = TrimSpace(text.substr(0, colon));
  const std::string_view p = TrimSpace(text.substr(colon + 1));
  if (h.empty() || p.empty()) return Error::New("extra spaces");
  *host = std::string(h);
  *port = std::string(p);
  return Error();
}

Result<std::unique_ptr<credsContainer>> ParseCredentials(std::string_view content) {
  content = TrimSpace(content);
  if (content.empty()) return std::make_unique<credsContainer>();
  if (content.front() != '{') return Error::New("invalid json (does not start with '{')");
  nlohmann::json doc;
  try {
    // parse_error derives from exception, so its handler has to come first; 1e400 is well formed
    // but out of range and reaches the second one.
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the text it read, which may be a
    // password; only the place is kept.
    return Error::New(Sprintf("invalid json: syntax error at byte %d", e.byte));
  } catch (const nlohmann::json::exception& e) {
    // Other reader errors (a number out of range, say) by their number only.
    return Error::New(Sprintf("invalid json: error %d", e.id));
  }
  if (!doc.is_object()) return Error::New("invalid json (does not start with '{')");

  bool any_object = false;
  // One object member is enough to choose the keyed form; a text beside it then fails in the loop
  // below instead of being taken as a flat credential.
  for (const auto& v : doc) any_object = any_object || v.is_object();
  std::map<HostPort, Credentials> entries;
  if (!any_object) {
    TQ_ASSIGN_OR_RETURN(Credentials flat, FlatObject(doc, ""));
    // "{}" leaves the container without entries, whereas an empty set under a "host:port" key is
    // stored and can win a lookup.
    if (!flat.empty()) entries[HostPort{"*", "*"}] = std::move(flat);
    return std::make_unique<credsContainer>(std::move(entries));
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_object()) {
      return Error::New(Sprintf("json: cannot use %s value of %q as credentials", KindName(*it), it.key()));
    }
    HostPort hp;
    if (Error err = GetHostPortFromBinding(it.key(), &hp.host, &hp.port)) {
      return Error::New(Sprintf("invalid host:port %q (%s)", it.key(), err.message()));
    }
    TQ_ASSIGN_OR_RETURN(Credentials creds, FlatObject(*it, Sprintf(" in %q", it.key())));
    // Keys that differ only in blanks around their parts trim to the same HostPort, and the later
    // one replaces the earlier.
    entries[hp] = std::move(creds);
  }
  return std::make_unique<credsContainer>(std::move(entries));
}

Result<std::unique_ptr<credsContainer>> ReadCredentialsFile(const std::string& path) {
  TQ_ASSIGN_OR_RETURN(std::string content, port::ReadFile(path));
  return ParseCredentials(content);
}

std::string CredsSummary(const Credentials& creds) {
  std::string out = "(";
  bool first = true;
  for (const auto& [k, v] : creds) {
    if (!first) out += ',';
    first = false;
    out += k;
    if (v.empty()) out += '*';
  }
  return out + ")";
}

}  // namespace tq::metricagent
