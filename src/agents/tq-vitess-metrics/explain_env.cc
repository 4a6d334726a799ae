/*
 * Finds the two tools beside the server's executable, reshapes the server's VSchema and collects
 * the table definitions through a chain of vtctl runs. initExplain drives the steps in a fixed
 * order, because getDBSchema needs the vtctl path, the topology arguments and the release that
 * earlier steps stored in the ExplainEnv. The first failing step ends the preparation and leaves
 * the fields filled so far as they are. Tool runs go through RunTool, which applies the limits and
 * the cancel signal, and a vtctl error gains a prefix at each level on its way up.
 */
#include "agents/tq-vitess-metrics/explain_env.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "agents/tq-vitess-metrics/id.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "log/log.h"
#include "port/child.h"
#include "port/process.h"

namespace tq::vitess {

namespace {

// The tool `name` beside the executable `process`, as a cleaned path.
std::string ToolPath(const std::string& process, std::string_view name) {
  // A bare name such as "vtgate" has no parent, so the result is the relative "vtexplain", which
  // CheckTool then refuses; "/opt/bin/vtgate" gives "/opt/bin/vtexplain".
  std::filesystem::path dir = std::filesystem::path(process).parent_path();
  if (dir.empty()) dir = ".";
  return (dir / name).lexically_normal().string();
}

// The checks of a tool path, in order. The path comes from what the server
// says of itself, so a tool that any user could have put there or replaced
// is refused as well.
Error CheckTool(const std::string& path, std::string_view name) {
  // This test comes first because a relative path would be looked up from the agent's own working
  // directory, not from the server's.
  if (path.empty() || path[0] != '/') return Errorf("initExplain: %s path not absolute %q", name, path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved before the error text is built, since later library calls may overwrite it.
    // ENOTDIR means that a parent in the path is a file, so the tool is missing there too.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return Errorf("initExplain: %q does not exist", path);
    return Errorf("initExplain: %q IsNotExist error: %s", path, Sprintf("stat %s: %s", path, port::ErrnoText(err)));
  }
  // Directories usually carry execute bits as well, so the mode bits alone would let one pass. One
  // execute bit of the three is enough here.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return Errorf("initExplain: %q is not executable", path);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  struct stat dst {};
  // The directory counts as much as the file: whoever can write to it can swap the tool, whatever
  // the tool's own mode. A directory that cannot be examined is refused too.
  if ((st.st_mode & S_IWOTH) != 0 || ::stat(dir.c_str(), &dst) != 0 || (dst.st_mode & S_IWOTH) != 0) {
    return Errorf("initExplain: %q or its directory is writable by every user", path);
  }
  return Error();
}

// The table definitions of one `vtctl GetSchema` answer, in order.
Result<std::vector<std::string>> TableSchemas(const std::string& out) {
  // With exceptions off, a syntax error comes back as a discarded value, which has to be ruled out
  // before the type checks below.
  const nlohmann::json doc = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New("invalid character in JSON answer of GetSchema");
  if (doc.is_null()) return std::vector<std::string>{};
  if (!doc.is_object()) return Errorf("json: cannot unmarshal %s into Go value of type GetSchemaRes", doc.type_name());
  std::vector<std::string> schemas;
  const auto defs = doc.find("table_definitions");
  if (defs == doc.end() || defs->is_null()) return schemas;
  if (!defs->is_array()) {
    return Errorf("json: cannot unmarshal %s into Go struct field GetSchemaRes.table_definitions", defs->type_name());
  }
  // A null entry, or one without a schema, still adds an empty string, so the result keeps one
  // element per entry. An entry or schema of another type fails the whole answer.
  for (const nlohmann::json& def : *defs) {
    if (def.is_null()) {
      schemas.emplace_back();
      continue;
    }
    if (!def.is_object()) {
      return Errorf("json: cannot unmarshal %s into Go struct field GetSchemaRes.table_definitions", def.type_name());
    }
    const auto schema = def.find("schema");
    if (schema == def.end() || schema->is_null()) {
      schemas.emplace_back();
    } else if (schema->is_string()) {
      schemas.push_back(schema->get<std::string>());
    } else {
      return Errorf(
          "json: cannot unmarshal %s into Go struct field TableDefinitions.table_definitions.schema of "
          "type string",
          schema->type_name());
    }
  }
  return schemas;
}

}  // namespace

// The cancel signal is not set here: it has to be in `env` before the call if a stop is to end the
// vtctl runs.
Error initExplain(vitessDB& client, const nlohmann::json& snapshot, ExplainEnv& env) {
  TQ_ASSIGN_OR_RETURN(CmdlineMap cmdline, getCmdline(snapshot));
  // The empty key holds the program itself, the first element of the command line.
  const std::string& process = cmdline[""];
  env.release = ReleaseOf(snapshot);

  std::string vtexplain = ToolPath(process, "vtexplain");
  TQ_RETURN_IF_ERROR(CheckTool(vtexplain, "vtexplain"));
  env.vtexplainPath = std::move(vtexplain);

  nlohmann::json vschema;
  if (Error err = client.JsonRequest("/debug/vschema", &vschema)) {
    return Errorf("initExplain: error fetching vschema: %q", err.message());
  }
  // A null answer passes this test and is refused by parseVschema, with the text about missing
  // keyspaces.
  if (!vschema.is_object() && !vschema.is_null()) {
    return Errorf(
        "initExplain: error fetching vschema: %q",
        Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}", vschema.type_name()));
  }
  TQ_ASSIGN_OR_RETURN(env.vschema, parseVschema(vschema));

  std::string vtctl = ToolPath(process, "vtctl");
  TQ_RETURN_IF_ERROR(CheckTool(vtctl, "vtctl"));
  env.vtctlPath = std::move(vtctl);

  std::vector<std::string> values;
  // The order of the names fixes the indexes used below: values 0 to 2 become the topology
  // arguments. A missing name, the cell included, ends the preparation.
  for (const char* name : {"topo_implementation", "topo_global_server_address", "topo_global_root", "cell"}) {
    Result<std::string> v = getCmdVariable(cmdline, name);
    if (!v.ok()) return Errorf("initExplain: %s", v.error().message());
    values.push_back(std::move(*v));
  }
  const ReleaseProfile& r = env.release;
  env.topoArgs = {r.Flag("topo_implementation"), values[0], r.Flag("topo_global_server_address"), values[1],
                  r.Flag("topo_global_root"),    values[2]};

  Result<std::string> schema = getDBSchema(env);
  if (!schema.ok()) return Errorf("initExplain: error fetching db schema: %q", schema.error().message());
  env.schema = std::move(*schema);
  log::Debugf("dbschema is %d bytes long", env.schema.size());
  // The limit is inclusive: 100000 bytes pass and 100001 fail. The text is stored before this
  // test, so `env.schema` is filled even when the size is refused.
  if (env.schema.size() > kMaxDBSchema) {
    return Errorf("initExplain: the DB schema size exceed the maximum allowed of %d KiB", kMaxDBSchema / 1000);
  }
  return Error();
}

Result<std::string> parseVschema(nlohmann::json& vschema) {
  const auto keyspaces = vschema.is_object() ? vschema.find("keyspaces") : vschema.end();
  if (!vschema.is_object() || keyspaces == vschema.end() || !keyspaces->is_object()) {
    return Error::New("parseVschema error: incorrect vschema definition (no keyspaces)");
  }
  // Members of an unexpected type are passed over and stay in the output unchanged. The erasures
  // below act on a table or a column entry, not on the object being iterated, so the loops'
  // iterators stay valid.
  for (auto& [ksName, keyspace] : keyspaces->items()) {
    if (!keyspace.is_object()) continue;
    for (auto& [member, value] : keyspace.items()) {
      if (!value.is_object()) continue;
      if (member == "tables") {
        for (auto& [tableName, table] : value.items()) {
          if (!table.is_object()) continue;
          table.erase("name");
          table.erase("ordered");
          if (auto cvs = table.find("column_vindexes"); cvs != table.end() && cvs->is_array()) {
            for (nlohmann::json& cv : *cvs) {
              if (!cv.is_object()) continue;
              cv.erase("vindex");
              cv.erase("type");
            }
          }
          if (auto ai = table.find("auto_increment"); ai != table.end() && ai->is_object()) {
            // The object gives way to its name: {"name": "t_seq", "type": "sequence"} becomes
            // "t_seq", and without a name it becomes null. The conditional copies the name out
            // first, because the assignment destroys the object that holds it.
            if (auto seq = ai->find("sequence"); seq != ai->end() && seq->is_object()) {
              const auto name = seq->find("name");
              *seq = name != seq->end() ? *name : nlohmann::json();
            }
          }
        }
      } else if (member == "vindexes") {
        // The old value is dropped whatever its type, and the key becomes the type: "lookup": 5
        // turns into "lookup": {"type": "lookup"}.
        for (auto& [vindexName, vindex] : value.items()) vindex = nlohmann::json{{"type", vindexName}};
      }
    }
  }
  std::string text;
  try {
    // Strict handling throws on text that is not valid UTF-8; the catch turns that into an
    // ordinary error.
    text = keyspaces->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("parseVschema Marshal error: %s", e.what());
  }
  log::Debugln("VSchema result:", text);
  return text;
}

Result<std::string> getDBSchema(const ExplainEnv& env) {
  const auto withTopo = [&env](std::initializer_list<std::string> command) {
    std::vector<std::string> args = env.topoArgs;
    args.insert(args.end(), command);
    return args;
  };
  Result<std::string> cellsOut = sendCmdToVTClient(env, withTopo({"GetCellInfoNames"}));
  if (!cellsOut.ok()) return Errorf("getDBSchema %s error: %s", "GetCellInfoNames", cellsOut.error().message());
  std::string cells;
  // One name per line becomes a comma list: "zone1\nzone2\n" gives "zone1,zone2". The empty piece
  // after the last newline is skipped, so no stray comma appears.
  for (const std::string& line : Split(*cellsOut, '\n')) {
    const std::string_view cell = TrimSpace(line);
    if (cell.empty()) continue;
    if (!cells.empty()) cells += ',';
    cells += cell;
  }

  Result<std::string> tabletsOut = sendCmdToVTClient(env, withTopo({"ListAllTablets", cells}));
  if (!tabletsOut.ok()) return Errorf("getDBSchema %s error: %s", "ListAllTablets", tabletsOut.error().message());
  std::vector<std::string> primaries;
  for (const std::string& line : Split(*tabletsOut, '\n')) {
    // In "zone1-0000000100 commerce 0 master ..." field 0 is the alias and field 3 the type. The
    // size test comes first, so short lines, such as the empty last one, are passed over.
    std::vector<std::string> fields = Split(line, ' ');
    if (fields.size() >= 4 && fields[3] == env.release.PrimaryType()) primaries.push_back(std::move(fields[0]));
  }

  std::vector<std::string> statements;
  // The runs follow one another, each with its own time limit: three primaries mean five vtctl
  // runs in all, up to about 15 s. One failure discards the statements gathered so far.
  for (const std::string& alias : primaries) {
    Result<std::string> out = sendCmdToVTClient(env, withTopo({"GetSchema", alias}));
    // A failed run and an unreadable answer end up in the same Result, so both are reported with
    // the tablet's alias.
    Result<std::vector<std::string>> schemas =
        out.ok() ? TableSchemas(*out) : Result<std::vector<std::string>>(out.error());
    if (!schemas.ok()) return Errorf("getDBSchema %s(%q) error: %s", "GetSchema", alias, schemas.error().message());
    for (std::string& s : *schemas) statements.push_back(std::move(s));
  }
  log::Debugf("getDBSchema %d schemas", statements.size());
  std::string text;
  // The two added bytes per statement count towards kMaxDBSchema. Without a primary the text is
  // empty, which is no error.
  for (const std::string& s : statements) {
    text += s;
    text += ";\n";
  }
  return text;
}

Result<std::string> sendCmdToVTClient(const ExplainEnv& env, const std::vector<std::string>& args) {
  log::Debugf("Executing vtctl. Command:%v", args);  // "[a b c]"
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(env.vtctlPath);
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun run = RunTool(env, std::move(argv), kMaxToolErrorText);
  // The tool's own words follow the second colon; when it printed nothing to standard error, the
  // text ends in " : ".
  if (run.error) return Errorf("Error executing vtctl: %s : %s", run.error.message(), run.err);
  return std::move(run.out);
}

ToolRun RunTool(const ExplainEnv& env, std::vector<std::string> argv, size_t stderrLimit) {
  port::ChildOptions opts;
  opts.argv = std::move(argv);
  opts.env = port::ChildEnviron();
  opts.time_limit = kToolTimeLimit;
  opts.stdout_limit = kMaxToolOutput;
  opts.stderr_limit = stderrLimit;
  opts.cancel = env.cancel;
  port::ChildResult run = port::RunChild(opts);
  ToolRun out{std::move(run.out), std::move(run.err), run.error};
  // The run's own error wins; the overflow is reported only for a run that otherwise succeeded.
  // Cut output has to fail, because its readers would take a part of the answer for the whole.
  if (!out.error && run.out_cut) out.error = Errorf("output longer than %d bytes", kMaxToolOutput);
  return out;
}

}  // namespace tq::vitess
