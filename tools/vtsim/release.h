// The Vitess releases the simulator speaks, and what each writes differently.
// The query-log writer and the /debug/vars document consult a release's
// description, never its number; everything not described here is written
// the same by every release.
#pragma once

#include <string_view>

namespace tq::vtsim {

struct Release {
  int major;

  // /debug/vars.
  std::string_view build_version;  // "BuildVersion" (19 on); empty: not published
  bool double_dash_flags;          // the command line takes only --name (15 on), not also Go's -name

  // Both query logs.
  std::string_view primary;       // a primary tablet's type in lower case: "master" up to 11, then "primary"
  std::string_view primary_enum;  // the same in upper case, as the protobuf enum names it
  std::string_view string_type;   // the bind-variable type of a string literal: VARBINARY (10), then VARCHAR
  std::string_view decimal_type;  // that of a decimal literal (12.50): FLOAT64 (10), then DECIMAL
  // Bind variables as a JSON object (20 on); before, Go's print of a map of
  // protobuf messages in their text form.
  bool bind_vars_json;

  // vttablet's query log: TransactionID between RowsAffected and ResponseSize
  // (11 on).
  bool tablet_transaction_id;

  // vtgate's query log after the Error field: Keyspace, Table, TabletType and
  // a tab before the line feed (10); or TabletType, SessionUUID, Cached Plan,
  // TablesUsed, ActiveKeyspace, MirrorSourceExecuteTime,
  // MirrorTargetExecuteTime, MirrorTargetError and no tab (21 on).
  bool gate_session_fields;
};

inline constexpr Release kVitess10{
    .major = 10,
    .build_version = "",
    .double_dash_flags = false,
    .primary = "master",
    .primary_enum = "MASTER",
    .string_type = "VARBINARY",
    .decimal_type = "FLOAT64",
    .bind_vars_json = false,
    .tablet_transaction_id = false,
    .gate_session_fields = false,
};

inline constexpr Release kVitess22{
    .major = 22,
    .build_version = "22.0.1",
    .double_dash_flags = true,
    .primary = "primary",
    .primary_enum = "PRIMARY",
    .string_type = "VARCHAR",
    .decimal_type = "DECIMAL",
    .bind_vars_json = true,
    .tablet_transaction_id = true,
    .gate_session_fields = true,
};

inline constexpr const Release* kReleases[] = {&kVitess10, &kVitess22};

// The release of that major number; null if the simulator does not speak it.
constexpr const Release* FindRelease(int major) {
  for (const Release* r : kReleases) {
    if (r->major == major) return r;
  }
  return nullptr;
}

}  // namespace tq::vtsim
