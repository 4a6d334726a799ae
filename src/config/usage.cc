// The usage texts of the configuration: for humans and as JSON for tools.
#include <string>
#include <string_view>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "config/config.h"

namespace tq::config {

namespace {

constexpr size_t kNameColumn = 30;

// The usage JSON keeps <, > and & as they are; the writer escapes them
// (\u003c, \u003e, \u0026), so turn exactly those escapes back.
std::string UnescapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const std::string_view esc = s.substr(i, 6);
    if (esc == "\\u003c") {
      out += '<';
      i += 5;
    } else if (esc == "\\u003e") {
      out += '>';
      i += 5;
    } else if (esc == "\\u0026") {
      out += '&';
      i += 5;
    } else {
      out += s[i];
      out += s[++i];  // keep any other escape whole, so "\\u003c" stays as it is
    }
  }
  return out;
}

// Compact JSON laid out with one member or element per line, indented by
// two spaces per level; empty objects and arrays stay "{}" and "[]".
std::string Indent(std::string_view s) {
  std::string out;
  int depth = 0;
  bool need_indent = false, in_string = false, escape = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(2 * depth), ' ');
  };
  for (const char c : s) {
    if (in_string) {
      out += c;
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// A sensitive option's default is masked too when it is not empty: a secret
// that was given a default must not show in the usage either.
std::string Config::DefaultText(const Option& opt) const {
  if (opt.def_value.empty()) return opt.def_value;
  return Shown(opt.name, opt.def_value);
}

std::string Config::UsageText(bool all) {
  EnsureTable();
  std::string out = Sprintf("%s is %s\n", Name, Synopsis);
  for (const auto& [name, opt] : options_) {
    if (!all && IsHidden(name)) continue;
    std::string line = Sprintf("  -%s=%q", name, DefaultText(opt));
    if (line.size() <= kNameColumn) {
      line.append(kNameColumn - line.size(), ' ');
    } else {
      line += '\n';
      line.append(kNameColumn, ' ');
    }
    out += line;
    out += ' ';
    out += opt.help;
    out += '\n';
  }
  out += "\n  Flag" + std::string(25, ' ') + "Current value\n" + std::string(44, '-') + "\n";
  for (const auto& [name, opt] : options_) {
    if (!all && IsHidden(name)) continue;
    const std::string value = Shown(name, opt.value->String());
    out += Sprintf("  -%-27s %q\n", name, value);
  }
  return out;
}

void Config::Usage(bool all) { Write(UsageText(all)); }

std::string Config::UsageJSONText(bool all, bool indent) {
  EnsureTable();
  JsonWriter w;
  w.BeginObject();
  w.Key("name").String(Name);
  w.Key("version").String(Version.str());
  if (!Synopsis.empty()) w.Key("synopsis").String(Synopsis);
  w.Key("buildVersion").String(BuildVersion);
  w.Key("options").BeginArray();
  for (const auto& [name, opt] : options_) {
    const bool hidden = IsHidden(name);
    if (!all && hidden) continue;
    w.BeginObject();
    w.Key("name").String(name);
    w.Key("description").String(opt.help);
    w.Key("default").String(DefaultText(opt));
    if (all) w.Key("scope").String(hidden ? "hidden" : "public");
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string out = UnescapeHtml(w.str());
  if (indent) return Indent(out);
  out += '\n';
  return out;
}

void Config::UsageJSON(bool all, bool indent) { Write(UsageJSONText(all, indent)); }

}  // namespace tq::config
