/*
 * Collects tags from several sources and sends the combined set to the backend when it differs
 * from the last accepted one. Each source has a task, takePayloads, that stores its cleaned tags
 * under the lock; Run calls PublishTick, which merges what is stored. A source's flag in
 * `sources_` tells whether its queue is open, and its entry in `tags_` can outlive the queue. The
 * network call is made without the lock, so a slow backend does not hold up the sources.
 */
#include "agents/tags/tags.h"

#include <algorithm>

#include "base/task.h"
#include "log/log.h"

namespace tq::tags {

namespace {

bool Allowed(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == ',' ||
         c == ':' || c == '_' || c == '#' || c == '-';
}

std::string Clean(std::string s) {
  for (char& c : s) {
    // Works byte by byte, so a UTF-8 letter of two bytes becomes two underscores.
    if (!Allowed(c)) c = '_';
  }
  return s;
}

// As a list of records prints in the log: [{env:prod } {team_a }].
std::string Text(const std::vector<api_client::Tag>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ' ';
    out += '{' + tags[i].Key + ' ' + tags[i].Value + '}';
  }
  return out + "]";
}

}  // namespace

std::vector<api_client::Tag> CleanTags(const std::vector<api_client::Tag>& tags) {
  std::map<std::string, std::string> best;
  for (const api_client::Tag& t : tags) {
    std::string key = Clean(t.Key);
    if (key.empty()) continue;
    std::string value = Clean(t.Value);
    // Keys are compared after cleaning, so "team a" and "team_a" meet here. The value is copied
    // in, not moved, because the next line still needs it.
    auto [it, inserted] = best.try_emplace(std::move(key), value);
    if (!inserted && value > it->second) it->second = std::move(value);
  }
  std::vector<api_client::Tag> out;
  out.reserve(best.size());
  for (auto& [k, v] : best) out.push_back(api_client::Tag{k, v});
  return out;
}

tagSyncer::tagSyncer(uint64_t hostId, std::shared_ptr<polytick::Subscriber> subs, api_client::HostsService* client,
                     std::string syncMode)
    : hostID_(hostId), subs_(std::move(subs)), apiClient_(client), tagsSyncMode_(std::move(syncMode)) {}

std::shared_ptr<PayloadChan> tagSyncer::AddSource(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sources_.find(name);
    // A source that closed with tags is still listed, so its name stays taken; one that closed
    // without tags can register again.
    if (it != sources_.end()) log::Fatalln("tag source", name, "already registered:", it->second);
    // Set before the task starts, so a mirror waits for this source from the moment it is
    // registered.
    sources_[name] = true;
  }
  auto ch = std::make_shared<PayloadChan>(1);
  // The task holds a reference to the syncer until its queue closes. shared_from_this needs the
  // syncer to be owned by a shared_ptr already.
  Go("tags.source", [self = shared_from_this(), name, ch] { self->takePayloads(name, ch); });
  return ch;
}

void tagSyncer::takePayloads(const std::string& name, std::shared_ptr<PayloadChan> ch) {
  while (std::optional<api_client::TagsPayload> p = ch->Recv()) {
    std::vector<api_client::Tag> cleaned = CleanTags(p->Additions);  // removals are not used
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces the source's earlier tags, so a payload without additions clears them.
    tags_[name] = std::move(cleaned);
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tags_.find(name);
  if (it != tags_.end() && !it->second.empty()) {
    sources_[name] = false;
  } else {
    sources_.erase(name);
    tags_.erase(name);
  }
}

bool tagSyncer::PublishTick() {
  const bool mirror = tagsSyncMode_ == "mirror";
  std::vector<api_client::Tag> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bool any = false;
    bool every = true;
    for (const auto& [name, open] : sources_) {
      auto it = tags_.find(name);
      const bool has = it != tags_.end() && !it->second.empty();
      any |= has;
      every &= has;
    }
    // Testing `any` also covers having no sources, where `every` would still be true. With no tags
    // at all nothing is sent, in either mode.
    if (!any || (mirror && !every)) return false;
    for (const auto& [name, list] : tags_) all.insert(all.end(), list.begin(), list.end());
  }
  std::vector<api_client::Tag> cleaned = CleanTags(all);
  const auto same = [](const api_client::Tag& a, const api_client::Tag& b) {
    return a.Key == b.Key && a.Value == b.Value;
  };
  // CleanTags leaves each key once, so equal sizes plus every old tag found in the new list mean
  // the sets are equal.
  if (cleaned.size() == lastPublished_.size() &&
      std::all_of(lastPublished_.begin(), lastPublished_.end(), [&](const api_client::Tag& t) {
        return std::any_of(cleaned.begin(), cleaned.end(), [&](const api_client::Tag& c) { return same(c, t); });
      })) {
    return false;
  }
  std::vector<std::string> removals;
  if (mirror) removals.push_back("*");
  api_client::Reply r = apiClient_->ModifyTags(hostID_, cleaned, std::move(removals));
  // The status is tested before the error, so an answer other than 200 is logged with its HTTP
  // code.
  if (r.response && r.response->StatusCode != 200) {
    log::Warnln("can't update tags: HTTP", r.response->StatusCode);
  } else if (r.error) {
    log::Warnln("can't update tags:", r.error);
  } else {
    log::Println("updated tags to", Text(cleaned));
    // Only what the backend took counts as published: a refused set is
    // offered again at the next publishing tick.
    lastPublished_ = std::move(cleaned);
  }
  return true;
}

void tagSyncer::Run() {
  polytick::TickChan* ticks = subs_->C();
  while (ticks->Recv()) PublishTick();
  // Comes after the loop, since the ticker's finish waits until its subscribers have left.
  subs_->Unsubscribe();
}

std::map<std::string, bool> tagSyncer::Sources() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sources_;
}

std::shared_ptr<Syncer> NewSyncer(uint64_t hostId, std::shared_ptr<polytick::Subscriber> subs,
                                  api_client::HostsService* client, std::string syncMode) {
  // The period and the tick queue are set up before `subs` is moved into the syncer below.
  subs->SetPeriod(60, 0);
  // Started here rather than in the task, so the ticks count from now on.
  subs->C();
  auto s = std::make_shared<tagSyncer>(hostId, std::move(subs), client, std::move(syncMode));
  Go("tags.sync", [s] { s->Run(); });
  return s;
}

}  // namespace tq::tags
