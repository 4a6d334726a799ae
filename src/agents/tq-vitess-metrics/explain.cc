#include "agents/tq-vitess-metrics/explain.h"

#include "agents/tq-vitess-metrics/id.h"
#include "base/gofmt.h"
#include "base/hash.h"
#include "base/json_writer.h"
#include "base/task.h"
#include "core/digest/mysql/mysql.h"
#include "log/log.h"

namespace tq::vitess {

namespace {

// Each bracketed class is one byte that cannot continue a name, a number or
// a placeholder of the digest: the keyword stands alone.
constexpr char kSelectFrom[] = "^select.+[^0-9a-z_?$~`]from[^0-9a-z_?$~`]";
constexpr char kInsertSelect[] = ".+[^0-9a-z_?$~`]select[^0-9a-z_?$~`]";

std::shared_ptr<const RE2> Compile(const char* expr) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // a class matches one byte
  options.set_log_errors(false);
  return std::make_shared<const RE2>(expr, options);
}

// 0 for "null_database", else the first 8 bytes of the name's MD5 digest.
uint64_t DatabaseKey(const std::string& database) { return database == "null_database" ? 0 : Md5First64(database); }

// Puts `s` into `out`, waiting while it is full, until the agent stops:
// then the uploader is gone and a sample that does not fit is let go.
void Forward(SampleQueue& out, std::shared_ptr<api_client::QuerySample> s, Signal* stop) {
  SendCase<std::shared_ptr<api_client::QuerySample>> send(&out, std::move(s));
  RecvCase<Unit> stopped(stop);
  if (Select({&send, &stopped}) == 1) (void)out.TrySend(std::move(send.value));
}

bool QuietDatabase(const std::string& db) { return db.empty() || db == "unknown_database" || db == "null_database"; }

}  // namespace

const Error& ErrBlacklisted() {
  static const Error* err = new Error(Error::New("blacklisted database or query"));
  return *err;
}

const Error& ErrExplainFatal() {
  static const Error* err = new Error(Error::New("vtexplain fatal error, disabling explain"));
  return *err;
}

Result<ExplainFilter> ExplainFilter::New(int64_t slots) {
  TQ_ASSIGN_OR_RETURN(set::Sketch explainable, set::NewSketch(slots));
  TQ_ASSIGN_OR_RETURN(set::Sketch notExplainable, set::NewSketch(slots));
  return ExplainFilter(std::move(explainable), std::move(notExplainable));
}

ExplainFilter::ExplainFilter(set::Sketch explainable, set::Sketch notExplainable)
    : explainable_(std::move(explainable)),
      notExplainable_(std::move(notExplainable)),
      selectFrom_(Compile(kSelectFrom)),
      insertSelect_(Compile(kInsertSelect)) {}

bool ExplainFilter::canExplain(std::string_view text, uint64_t queryId) {
  if (queryId == 0) return false;
  if (explainable_.Lookup(queryId) == sketch::kSeen) {
    (void)explainable_.Update(queryId);
    return true;
  }
  if (notExplainable_.Lookup(queryId) == sketch::kSeen) {
    (void)notExplainable_.Update(queryId);
    return false;
  }
  std::string copy(text);
  const digest::Result d = mysql::TweakedDigest(copy, digest::NoLengthLimit, 0);
  const bool yes = !d.truncated && d.digest.find(';') == std::string_view::npos &&
                   ((d.verb == "select" && RE2::PartialMatch(d.digest, *selectFrom_)) || d.verb == "update" ||
                    d.verb == "delete" || (d.verb == "insert" && RE2::PartialMatch(d.digest, *insertSelect_)));
  (void)(yes ? explainable_ : notExplainable_).Update(queryId);
  return yes;
}

Result<std::string> explainQuery(Explainer& ex, uint64_t queryId, const std::string& text,
                                 const std::string& database) {
  if (ex.env.vtexplainPath.empty()) {
    log::Warnf("explainQuery: vtexplain path not set");
    return ErrExplainFatal();
  }
  const Clock& clock = ex.clock != nullptr ? *ex.clock : RealClock();
  const auto now =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  const uint64_t key = queryId ^ DatabaseKey(database);
  const lastseen32p::Answer last = ex.failures.Lookup(key);
  if (last.status == sketch::kSeen &&
      static_cast<int64_t>(last.time) > static_cast<int64_t>(now) - kExplainBackoffSeconds) {
    return ErrBlacklisted();
  }
  log::Debugln("explainQuery", text);

  const ReleaseProfile& r = ex.env.release;
  ToolRun run = RunTool(ex.env,
                        {ex.env.vtexplainPath, r.Flag("output-mode"), "json", r.Flag("vschema"), ex.env.vschema,
                         r.Flag("schema"), ex.env.schema, r.Flag("sql"), text},
                        0);
  if (run.error) {
    (void)ex.failures.Update(key, now);
    return run.error;
  }
  log::Debugf("vtexplain output: %s", run.out);
  return std::move(run.out);
}

Result<std::string> planText(std::string_view vtexplainOutput) {
  const nlohmann::json list = nlohmann::json::parse(vtexplainOutput, nullptr, /*allow_exceptions=*/false);
  if (list.is_discarded()) return Error::New("json.Unmarshal() error: invalid character in vtexplain output");
  if (!list.is_array() && !list.is_null()) {
    return Errorf("json.Unmarshal() error: json: cannot unmarshal %s into Go value of type []interface {}",
                  list.type_name());
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("ExplainType").String("vitess/json/1");
  w.Key("query_block").Value(list);
  w.EndObject();
  if (w.error()) return Errorf("json.Marshal() error: %s", w.error().message());
  return w.Take();
}

void explainSamples(vitessDB& client, SampleQueue& explainQueue, SampleQueue& output, Signal& done,
                    const ExplainSettings& settings) {
  struct CloseOnExit {
    Signal& done;
    ~CloseOnExit() { done.Close(); }
  } closer{done};
  features::Feature feature = settings.feature;
  Explainer ex{ExplainEnv{}, *lastseen32p::NewSketch(kExplainFailureSlots), settings.clock};
  ex.env.cancel = settings.stop;
  bool explaining = true;
  if (Error err = initExplain(client, settings.snapshot ? *settings.snapshot : DebugVarsSnapshot(), ex.env)) {
    log::Warnln("vtexplain failed init:", err);
    if (feature) feature.SetStateExtra(features::SetupRequired, features::SeverityDefault, err.message());
    explaining = false;
  }
  while (std::optional<std::shared_ptr<api_client::QuerySample>> next = explainQueue.Recv()) {
    std::shared_ptr<api_client::QuerySample>& s = *next;
    if (explaining) {
      Result<std::string> out = explainQuery(ex, s->Query, s->Text, s->Database);
      if (out.ok()) {
        // A plan that cannot be read is left out; the sample goes on.
        if (Result<std::string> plan = planText(*out); !plan.ok()) {
          log::Warnf("%s", plan.error());
        } else {
          log::Debugf("plan output:%s", *plan);
          s->Plan = nlohmann::json(std::move(*plan));
          if (feature) feature.SetState(features::Ok);
        }
      } else if (out.error() == ErrExplainFatal()) {
        log::Warnf("vtexplain fatal error, disabling explain");
        if (feature) feature.SetState(features::Unsupported);
        explaining = false;
      } else if (out.error() == ErrBlacklisted()) {
        log::Debugf("Rejected by blacklist %s / %d", s->Database, s->Query);
      } else if (QuietDatabase(s->Database)) {
        log::Debugf("Can't EXPLAIN query %s / %016x: %s", s->Database, s->Query, out.error());
      } else {
        log::Printf("Can't EXPLAIN query %s / %016x: %s", s->Database, s->Query, out.error());
      }
    }
    Forward(output, std::move(s), settings.stop.get());
  }
}

void handleSamples(std::shared_ptr<vitessDB> client, SampleQueue& input, SampleQueue& output,
                   const ExplainSettings& settings) {
  Result<ExplainFilter> created = ExplainFilter::New(settings.maxSampleSlots);
  if (!created.ok()) log::Warnln("handleSamples: explains are off:", created.error());
  std::optional<ExplainFilter> filter;
  if (created.ok()) filter.emplace(std::move(*created));

  auto explainQueue = MakeChan<std::shared_ptr<api_client::QuerySample>>(kExplainQueueSize);
  auto done = MakeSignal();
  if (filter) {
    Go("explainSamples", [client, explainQueue, &output, done, settings] {
      explainSamples(*client, *explainQueue, output, *done, settings);
    });
  } else {
    done->Close();
  }

  while (std::optional<std::shared_ptr<api_client::QuerySample>> next = input.Recv()) {
    std::shared_ptr<api_client::QuerySample>& s = *next;
    if (s == nullptr) continue;
    std::string& db = s->Database;
    const size_t first = db.find_first_not_of('`');
    db = first == std::string::npos ? std::string() : db.substr(first, db.find_last_not_of('`') - first + 1);
    const bool candidate = filter && !db.empty() && db != "unknown_database" &&
                           db.find_first_of("`; ") == std::string::npos && s->CanExplain() &&
                           filter->canExplain(s->Text, s->Query);
    if (candidate) {
      if (explainQueue->TrySend(s) == ChanStatus::kOk) continue;
    }
    Forward(output, std::move(s), settings.stop.get());
  }
  explainQueue->Close();
  done->Recv();
}

}  // namespace tq::vitess
