/*
 * Offers query digests and captures sample records from the stream of query events. `SampleStats`
 * takes batches from the event queue and passes each event to `SampleCapture::Take`, which offers
 * the digest first and then asks a chain of filters whether the event deserves a sample. Results
 * go to queues that are never waited for, so a slow reader costs digests, samples or outcomes but
 * does not hold up the events. A digest that is newly queued can also be written as a CSV line to
 * a local query log.
 */
#include "agents/dbagent/sample_stats.h"

#include <algorithm>
#include <ctime>

#include "agents/queryagent/filter/drop_tervane_queries/drop_tervane_queries.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "base/gofmt.h"
#include "core/stats/sketch/rows.h"
#include "log/log.h"
#include "port/fs.h"

namespace tq::dbagent {

namespace {

// A size the filters' sketches cannot take is cut to the largest they can,
// with a WARN: the agent keeps sampling.
int64_t SketchSize(int64_t n, std::string_view option) {
  if (n <= sketch::kMaxSize) return n;
  log::Warnf("%s %d is more than the sample sketches take; using %d", option, n, sketch::kMaxSize);
  return sketch::kMaxSize;
}

}  // namespace

// Assembles the filters from the settings. The duration, probability and rate-limit filters are
// left out when their settings switch them off; the others are always present. An error from
// building a filter is returned and no chain results.
Result<filter::FilterChain> BuildFilterChain(const SampleSettings& s) {
  filter::FilterChain chain;
  chain.Add(std::make_unique<eligible::EligibleFilter>());
  if (s.minFamilyTime > 0) chain.Add(std::make_unique<long_running::LongRunningFilter>(s.minFamilyTime));
  // An interval below one second, such as 0.5, or a slot count of zero leaves this filter out
  // altogether.
  if (s.sampleInterval >= 1 && s.maxSampleSlots > 0) {
    auto p = probability::New(s.sampleInterval, SketchSize(s.maxSampleSlots, "max-sample-slots"),
                              s.random ? *s.random : DefaultRandom());
    if (!p.ok()) return p.error();
    chain.Add(std::move(*p));
  }
  chain.Add(std::make_unique<query_error::ErrorFilter>());
  if (s.rateLimit > 0) {
    auto l = limit::New(SketchSize(s.rateLimit, "sample-rate-limit"));
    if (!l.ok()) return l.error();
    chain.Add(std::move(*l));
  }
  chain.Add(std::make_unique<drop_unsampled::DropUnsampledFilter>());
  chain.Add(std::make_unique<drop_tervane_queries::DropTervaneQueriesFilter>());
  return chain;
}

namespace {

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside
// it: a"b is written as "a""b". This keeps a query text of several lines within one CSV record.
void AppendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The sample record of an event, its text cut to `limit` bytes when limited.
SampleRef MakeSample(const query::QueryEvent& e, uint64_t host, std::string_view text, bool truncated) {
  auto s = std::make_shared<api_client::QuerySample>();
  s->Query = e.QueryID();
  s->Database = e.Database();
  s->User = e.User();
  s->Origin = e.Origin();
  s->ApplicationName = e.ApplicationName();
  s->Host = host;
  // The record has 32 bits for the time, so a time before 1970 becomes 0 and one past the range
  // becomes the largest value instead of wrapping.
  s->Ts = static_cast<uint32_t>(std::clamp<int64_t>(UnixSeconds(e.Timestamp()), 0, UINT32_MAX));
  // In seconds with a fraction: 1,500,000 ns becomes 0.0015.
  s->Latency = std::chrono::duration<double>(e.Duration()).count();
  s->SampleError = e.Error();
  s->SampleWarnings = e.Warnings();
  s->Text = text;
  s->TextEmptyReason = e.TextEmptyReason();
  s->Truncated = truncated;
  s->ConnectionId = e.ConnectionId();
  // Plans and internal data exist only on some event types. The cast gives null for the others,
  // and their record keeps these fields unset.
  if (const auto* p = dynamic_cast<const QueryEventWithPlan*>(&e); p != nullptr && !p->Plan().empty()) {
    s->Plan = std::string(p->Plan());
  }
  if (const auto* in = dynamic_cast<const QueryEventInternal*>(&e); in != nullptr && in->Internal() != nullptr) {
    s->Internal = *in->Internal();
  }
  return s;
}

}  // namespace

SampleCapture::SampleCapture(filter::FilterChain chain, queries::DigestQueue* digests, SampleQueue* samples,
                             OutcomeQueue* outcomes, bool markTruncated, const SampleSettings& settings)
    : chain_(std::move(chain)),
      digests_(digests),
      samples_(samples),
      outcomes_(outcomes),
      markTruncated_(markTruncated),
      settings_(settings),
      clock_(settings.clock ? *settings.clock : RealClock()) {}

SampleCapture::~SampleCapture() = default;

// Builds the chain before the object, because a constructor could not return the error.
Result<std::unique_ptr<SampleCapture>> SampleCapture::New(queries::DigestQueue* digests, SampleQueue* samples,
                                                          OutcomeQueue* outcomes, bool markTruncatedDigests,
                                                          const SampleSettings& settings) {
  Result<filter::FilterChain> chain = BuildFilterChain(settings);
  if (!chain.ok()) return chain.error();
  return std::unique_ptr<SampleCapture>(
      new SampleCapture(std::move(*chain), digests, samples, outcomes, markTruncatedDigests, settings));
}

// The digest is offered ahead of the filters, so an event they drop still makes its query known.
// Without a sample queue the filters are not run at all.
void SampleCapture::Take(const query::QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  OfferDigest(e);
  if (samples_ == nullptr) return;

  const filter::Result r = chain_.Check(clock_.Now(), e);
  // The flags are reported independently, and before the drop is acted on: an event that is both
  // important and dropped yields two outcomes.
  if (r.Important()) Report(Outcome::kImportant);
  if (r.Audit()) Report(Outcome::kAudit);
  if (r.RateLimited()) Report(Outcome::kRateLimited);
  if (r.Drop()) {
    Report(Outcome::kDropped);
    return;
  }
  // An event with query id 0 is never sampled, since its record could not be tied to a query.
  if (r.Sample() && e.QueryID() != 0) Sample(e, r.Important());
}

void SampleCapture::Report(Outcome o) {
  // The result is ignored on purpose: a full outcome queue loses the report, and sampling goes on.
  if (outcomes_ != nullptr) (void)outcomes_->TrySend(o);
}

void SampleCapture::OfferDigest(const query::QueryEvent& e) {
  if (e.Digest().empty() || digests_ == nullptr || settings_.dryRun) return;
  const queries::QueueStatus status = digests_->QueueQueryDigest(e.QueryID(), 0, "", e.Digest(), {});
  switch (status) {
    case queries::StatusQueued:
      Report(Outcome::kDigestQueued);
      // Logged only when the queue has newly accepted the digest, so a query already known adds no
      // further line. A dry run returns above and therefore logs nothing.
      if (!settings_.queryLog.empty()) LogQuery(e);
      return;
    case queries::StatusQueueFull:
      Report(Outcome::kDigestQueueFull);
      if (settings_.losses != nullptr) settings_.losses->Count(Loss::kDigestQueueFull);
      return;
    case queries::StatusKnown:
      return;
    default:
      log::Debugln("Unknown status queueing digest:", static_cast<int>(status));
  }
}

void SampleCapture::Sample(const query::QueryEvent& e, bool important) {
  const std::string_view text = e.Text();
  const size_t n = text.size();
  const size_t limit = static_cast<size_t>(important ? settings_.maxImportantSampleLength : settings_.maxSampleLength);
  // There are two separate reasons for the truncated mark. With a limit of 4096, a text of 5000
  // bytes is cut to 4096 and marked; a text of 300 bytes whose digest was truncated is marked but
  // kept whole.
  const bool limited = (markTruncated_ && e.DigestIsTruncated()) || n > limit;
  const char* kind = important ? "important query" : "query";
  if (limited) {
    if (n > limit) {
      log::Debugf("Sample text for %s %016x/%s is too long, truncating sample.", kind, e.QueryID(), e.Action());
    } else {
      log::Debugf("Sample text for %s %016x/%s was truncated.", kind, e.QueryID(), e.Action());
    }
  } else {
    log::Debugf("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d", e.QueryID(), e.Action(),
                e.Database(), n, e.Warnings() != 0, !e.Error().empty(), e.Tags().size());
  }
  SampleRef s = MakeSample(e, settings_.host, limited ? text.substr(0, std::min(n, limit)) : text, limited);
  if (samples_->TrySend(std::move(s)) != ChanStatus::kOk) {
    log::Debugf("unable to send sample for %016x/%s", e.QueryID(), e.Action());
    Report(Outcome::kSampleQueueFull);
    if (settings_.losses != nullptr) settings_.losses->Count(Loss::kSampleQueueFull);
    return;
  }
  Report(Outcome::kSampleQueued);
}

void SampleCapture::LogQuery(const query::QueryEvent& e) {
  // The file is opened at the first query to be logged and then kept open. A failed attempt is
  // remembered, so it is not repeated for every query.
  if (queryLog_ == nullptr && !queryLogFailed_) {
    auto f = port::File::OpenAppend(settings_.queryLog, 0600);
    if (f.ok()) {
      queryLog_ = std::move(*f);
    } else {
      // Said once: the digest path goes on without the file.
      log::Warnln("cannot open the query log:", f.error());
      queryLogFailed_ = true;
    }
  }
  if (queryLog_ == nullptr) return;
  if (queryLog_->Write(QueryLogLine(e))) log::Debugln("Couldn't log query", Sprintf("%v", e.QueryID()));
}

// Builds one record: local time with zone, query id, digest and text, ended by a newline.
std::string QueryLogLine(const query::QueryEvent& e) {
  const Time t = e.Timestamp();
  const int64_t sec = UnixSeconds(t);
  const int64_t frac = UnixNanos(t) - sec * 1000000000;
  const std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char when[32], zone[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string time = when;
  // Trailing zeros are dropped, so 120,000,000 ns is shown as .12 and a whole second gets no
  // fraction. The trimming loop stops in time because a fraction other than zero has a digit other
  // than zero.
  if (frac != 0) {
    char digits[24];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string_view f = digits;
    while (f.back() == '0') f.remove_suffix(1);
    time += f;
  }
  time += ' ';
  time += zone;

  std::string line;
  AppendCsvField(line, time);
  line += ',';
  // Decimal here, whereas the debug messages print the id as 16 hex digits; searching for a query
  // in both needs a conversion.
  line += std::to_string(e.QueryID());
  line += ',';
  AppendCsvField(line, e.Digest());
  line += ',';
  AppendCsvField(line, e.Text());
  line += '\n';
  return line;
}

// Runs until `Recv` returns no batch, which counts as a normal end. The only error comes from
// building the filters, before any event is taken.
Error SampleStats(query::EventQueue& events, queries::DigestQueue* digests, SampleQueue* samples,
                  OutcomeQueue* outcomes, bool markTruncatedDigests, const SampleSettings& settings) {
  Result<std::unique_ptr<SampleCapture>> capture =
      SampleCapture::New(digests, samples, outcomes, markTruncatedDigests, settings);
  if (!capture.ok()) return capture.error();
  for (;;) {
    std::optional<query::EventBatch> batch = events.Recv();
    if (!batch) return {};
    for (const query::EventRef& e : *batch) (*capture)->Take(*e);
  }
}

}  // namespace tq::dbagent
