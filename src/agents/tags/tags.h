// The host tag syncer: merges the tags its sources provide and publishes them
// to the backend once a minute when they change.
//
// A source (for this agent, the option host-tags) registers under a name and
// gets a queue; each payload it sends replaces its tags (only the additions
// are used, cleaned as `CleanTags` does); closing the queue keeps its tags if
// it has any and forgets the source otherwise. On every 60th tick the
// combined, cleaned list is sent with `HostsService::ModifyTags` unless it
// equals the last one sent (also when that send failed: a failed update is
// sent again only when the tags change). Mode "merge" adds to the host's tags;
// mode "mirror" replaces them (removal "*") and waits until every registered
// source has sent tags.
//
// Threads: sources and the publishing task share the syncer's lock; any task
// may add a source.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "base/chan.h"
#include "core/polytick/polytick.h"

namespace tq::tags {

using PayloadChan = Chan<api_client::TagsPayload>;

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers a source and starts the task that takes its payloads; the
  // queue holds one. Registering a name twice ends the process (FATAL "tag
  // source <name> already registered: <flag>").
  virtual std::shared_ptr<PayloadChan> AddSource(const std::string& name) = 0;
};

// Sets `subs` to deliver every 60th tick, creates the syncer and starts its
// publishing task, which gives the subscription up when its tick queue
// closes. `client` is borrowed for the process's life.
std::shared_ptr<Syncer> NewSyncer(uint64_t hostId, std::shared_ptr<polytick::Subscriber> subs,
                                  api_client::HostsService* client, std::string syncMode);

// Every character of keys and values outside letters, digits and ".,:_#-"
// becomes "_"; tags with an empty key are dropped; of tags sharing a key the
// one with the greatest value (byte-wise) is kept. Sorted by key.
std::vector<api_client::Tag> CleanTags(const std::vector<api_client::Tag>& tags);

// The syncer itself; NewSyncer is the way to make one, tests drive it here.
class tagSyncer final : public Syncer, public std::enable_shared_from_this<tagSyncer> {
 public:
  tagSyncer(uint64_t hostId, std::shared_ptr<polytick::Subscriber> subs, api_client::HostsService* client,
            std::string syncMode);
  std::shared_ptr<PayloadChan> AddSource(const std::string& name) override;

  // The publishing task: PublishTick on every delivered tick.
  void Run();
  // One tick's work; true when an update was sent.
  bool PublishTick();
  // The registered sources, true while a source's queue is open.
  std::map<std::string, bool> Sources() const;

 private:
  void takePayloads(const std::string& name, std::shared_ptr<PayloadChan> ch);

  mutable std::mutex mu_;  // guards sources_ and tags_
  std::map<std::string, bool> sources_;
  std::map<std::string, std::vector<api_client::Tag>> tags_;
  const uint64_t hostID_;
  const std::shared_ptr<polytick::Subscriber> subs_;
  api_client::HostsService* const apiClient_;
  const std::string tagsSyncMode_;
  std::vector<api_client::Tag> lastPublished_;  // the publishing task's own
};

}  // namespace tq::tags
