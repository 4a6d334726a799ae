/*
 * Each tick runs one pass of SendQuerySamplesToAPI, which holds the loop and the batch. A pass
 * takes samples off the queue, lets ApplySamplePolicy edit or reject each one in place, and only
 * then hands the survivors to MoveToSecurityGateway and the backend. That order matters: the
 * gateway receives only what the policy left in a sample, and the backend post comes after the
 * gateway has taken its share.
 */
#include "agents/metricagent/upload.h"

#include <re2/re2.h>

#include "agents/metricagent/options.h"
#include "agents/metricagent/sample_settings.h"
#include "core/digest/digest.h"
#include "log/log.h"
#include "security-gateway/client/client.h"

namespace tq::metricagent {

namespace {

// Overwrites any reason the sample already had. An empty text is not a cut one, so Truncated goes
// back to false with it.
void RemoveText(api_client::QuerySample& s, std::string_view reason) {
  s.Text.clear();
  s.TextEmptyReason = reason;
  s.Truncated = false;
}

// Rule 5: the text cut down to its comments.
void RestrictToComments(api_client::QuerySample& s, const CommentRestriction& r) {
  std::string text = s.Text;
  const digest::Result d = digest::Digest(text, digest::CollectComments);
  s.Truncated = false;
  if (d.comments.empty()) {
    RemoveText(s, "comments-empty");
    return;
  }
  // Comes before the expression test because `all` needs no expression; below, a null expression
  // counts as a mismatch.
  if (r.all) {
    s.Text = d.comments;
    return;
  }
  re2::StringPiece match;
  if (r.expression == nullptr ||
      !r.expression->Match(d.comments, 0, d.comments.size(), re2::RE2::UNANCHORED, &match, 1)) {
    RemoveText(s, "comments-mismatch");
    return;
  }
  // The match points into d.comments, not into s.Text, so clearing s.Text leaves it intact.
  const std::string_view m(match.data(), match.size());
  s.Text.clear();
  if (!m.starts_with("/*")) s.Text = "/* ";
  s.Text += m;
  if (!m.ends_with("*/")) s.Text += " */";
}

}  // namespace

UploadPolicy UploadPolicy::FromOptions() {
  return {Opts().disable_sampling, Opts().disable_sampling_text};
}

// Both false returns come before the first edit, so a dropped sample keeps its fields.
bool ApplySamplePolicy(api_client::QuerySample& s, const UploadPolicy& policy) {
  if (policy.disableSampling) return false;
  // The filter judges the full text, so it can refuse a sample whose text the next rule would
  // remove anyway.
  if (const pattern::PatternFilter* f = SamplePatternFilter(); f != nullptr && !f->CanSample(s.Text)) return false;
  // A whitelisted query id only escapes this rule; the comment restriction below still applies to
  // it.
  if (policy.disableSamplingText && !sampleTextWhitelist().Get(s.Query)) {
    RemoveText(s, "text-disabled");
    return true;
  }
  if (s.Text.empty() || s.Text == "/**/") {
    s.Text.clear();
    // Unlike RemoveText, this keeps a reason set earlier.
    if (s.TextEmptyReason.empty()) s.TextEmptyReason = "text-empty";
    s.Truncated = false;
    return true;
  }
  if (const CommentRestriction& r = QueryCommentRestriction(); r.on) RestrictToComments(s, r);
  return true;
}

void MoveToSecurityGateway(std::vector<std::shared_ptr<api_client::QuerySample>>& batch, client::Client& gateway) {
  std::vector<client::QuerySample> moved;
  std::vector<size_t> positions;
  for (size_t i = 0; i < batch.size(); ++i) {
    api_client::QuerySample& s = *batch[i];
    client::QuerySample g;
    bool gave = false;
    if (!s.Text.empty()) {
      g.Text = std::move(s.Text);
      // A moved-from string has an unspecified value, and the backend must not get a remnant.
      s.Text.clear();
      gave = true;
    }
    if (s.Plan && s.Plan->is_string() && !s.Plan->get<std::string>().empty()) {
      // A plan that is not JSON would fail the gateway's whole batch: it is
      // dropped, from both.
      client::RawJsonString plan(s.Plan->get<std::string>());
      s.Plan.reset();
      if (plan.Validate()) {
        log::Debugf("dropping the plan of a sample of query %016x: not JSON", s.Query);
      } else {
        g.Plan = std::move(plan);
        gave = true;
      }
    }
    if (s.ExplainError && !s.ExplainError->Message.empty()) {
      g.PlanErrMsg = std::move(s.ExplainError->Message);
      s.ExplainError.reset();
      gave = true;
    }
    if (!gave) continue;
    moved.push_back(std::move(g));
    // Samples that gave nothing are skipped, so positions maps replies back: if only samples 0 and
    // 2 of three gave something, positions is {0, 2} and the second identifier goes to batch[2].
    positions.push_back(i);
  }
  if (moved.empty()) return;
  const client::SaveSamplesReply r = gateway.Queries.SaveSamples(moved);
  // Identifiers are paired with samples by position alone, so a differing count makes all of them
  // unusable.
  if (r.error || r.SampleIds.size() != moved.size()) {
    log::Warnf("SG SaveSamples failed [%d/%d]: %v", moved.size(), r.SampleIds.size(), r.error);
    return;
  }
  for (size_t i = 0; i < positions.size(); ++i) batch[positions[i]]->Text = "TQSG:" + r.SampleIds[i];
}

void SendQuerySamplesToAPI(SampleQueue& samples, polytick::TickChan& ticks, checkin::State& checkin,
                           api_client::QueriesService& api, client::Client* gateway, const UploadPolicy& policy) {
  int64_t sent = 0, bundles = 0, passes = 0;
  std::vector<std::shared_ptr<api_client::QuerySample>> batch;
  for (;;) {
    // Blocks until a tick. Closed ticks still get one final pass, which picks up samples already
    // queued.
    const bool ticked = ticks.Recv().has_value();
    bool last = !ticked;
    batch.clear();
    // A pass takes at most kMaxBatch samples, so that a producer faster than
    // the backend cannot grow one batch without end.
    for (size_t taken = 0; taken < kMaxBatch; ++taken) {
      std::shared_ptr<api_client::QuerySample> s;
      const ChanStatus st = samples.TryRecv(&s);
      if (st == ChanStatus::kClosed) {
        log::Printf("Samples channel closed, exiting SendQuerySamplesToAPI");
        last = true;
        break;
      }
      if (st != ChanStatus::kOk) break;
      if (s != nullptr && ApplySamplePolicy(*s, policy)) batch.push_back(std::move(s));
    }
    if (!batch.empty()) {
      if (gateway != nullptr) MoveToSecurityGateway(batch, *gateway);
      const api_client::Reply r = api.SaveSamples(batch);
      if (r.error) {
        checkin.Error("");
        log::Warnf("error sending %d samples to API: %s", batch.size(), r.error.message());
      } else {
        checkin.Ok();
        sent += static_cast<int64_t>(batch.size());
        ++bundles;
      }
    }
    // The counters cover the time since the last report and include successful posts only. A quiet
    // stretch logs nothing.
    if ((++passes % 60 == 0 || last) && sent != 0) {
      log::Printf("sent %d query samples (%d bundles) to API", sent, bundles);
      sent = bundles = 0;
    }
    if (last) return;
  }
}

}  // namespace tq::metricagent
