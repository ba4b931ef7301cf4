/*
 * Hook calls and listed players are reduced to the same pair of stream and client strings, so
 * later matching is plain string equality and both routes must spell a seat alike. From those
 * seats the over-cap choice sorts by join time. Refusals are held in a map plus an age queue and
 * judged by comparing one listing with the next, which makes the start time of each listing
 * matter.
 */
#include "rules.hpp"

#include "settings.hpp"

#include <algorithm>
#include <unordered_set>

namespace seatcap::rules {

namespace {

constexpr std::string_view kHlsClient = "hls:";

// Without merging, the stream's .m3u8 suffix already keeps HLS apart, so the prefix is added only
// when both flags hold.
std::string clientOf(std::string_view id, bool hls, bool mergeHls) {
  std::string out;
  if (hls && mergeHls) out.append(kHlsClient);
  out.append(id);
  return out;
}

// Needs a second slash after the leading one: "/live/demo" passes, while "/demo" fails and its
// hook falls back to streamKey.
bool isUrl(std::string_view url) {
  auto slash = url.rfind('/');
  return url.size() >= 2 && url[0] == '/' && slash != 0 && slash != std::string_view::npos;
}

}  // namespace

Seat seatOfHook(const HookRequest& hook, bool srsIdentity, bool mergeHls) {
  bool hls = hook.Stream.ends_with(".m3u8");
  if (srsIdentity && isUrl(hook.StreamUrl)) {
    std::string stream = hook.Vhost;
    stream.append(hook.StreamUrl);
    if (hls && !mergeHls) stream.append(".m3u8");
    return {std::move(stream), clientOf(hook.ClientID, hls, mergeHls)};
  }
  if (!mergeHls) return {streamKey(hook), hook.ClientID};
  HookRequest merged = hook;
  merged.Stream = std::string(mergedStreamName(hook.Stream, true));
  return {streamKey(merged), clientOf(hook.ClientID, hls, mergeHls)};
}

Seat seatOfListed(std::string_view vhostName, std::string_view url, std::string_view type,
                  std::string_view id, bool mergeHls) {
  bool hls = type == "hls-play";
  std::string stream(vhostName);
  stream.append(url);
  if (hls && !mergeHls) stream.append(".m3u8");
  return {std::move(stream), clientOf(id, hls, mergeHls)};
}

std::string_view srsClientId(std::string_view seatClient) {
  if (seatClient.starts_with(kHlsClient)) seatClient.remove_prefix(kHlsClient.size());
  return seatClient;
}

// hlsIds must hold bare ids, since a seat that is not HLS carries no prefix and is looked up as it
// is.
bool entryTakenByHls(const Seat& seat, const std::unordered_set<std::string_view>& hlsIds,
                     bool mergeHls) {
  bool hls = mergeHls ? seat.client.starts_with(kHlsClient) : seat.stream.ends_with(".m3u8");
  return !hls && hlsIds.contains(seat.client);
}

std::vector<std::string> chooseKicks(std::vector<Member> members, std::int64_t cap) {
  std::vector<std::string> out;
  if (cap <= 0 || static_cast<std::int64_t>(members.size()) <= cap) return out;
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    return a.joined != b.joined ? a.joined < b.joined : a.client < b.client;
  });
  // With cap 2 and four members, i takes 3 then 2, so the two oldest stay. If member 3 is not
  // listed, only member 2 is returned.
  for (auto i = members.size(); i-- > static_cast<std::size_t>(cap);)
    if (members[i].listedHere) out.push_back(std::move(members[i].client));
  return out;
}

// With listedAt 100 s and alive 30 the join is 70; a known 65 stands, a known 80 gives way.
SteadyTime joinedAt(SteadyTime listedAt, double alive, std::optional<SteadyTime> known) {
  SteadyTime j = listedAt;
  if (alive > 0)
    j -= std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(alive));
  return known && *known < j ? *known : j;
}

void RefusalMemory::note(const std::string& key, SteadyTime now) {
  // Entries made stale by a later note or a forget are swept when they
  // outnumber the live ones.
  if (order_.size() > 2 * max_ + 16)
    std::erase_if(order_, [&](const auto& o) {
      auto it = at_.find(o.first);
      return it == at_.end() || it->second.at != o.second;
    });
  // A queue pair counts only while its time equals the map's, so popping a stale one evicts
  // nothing and the loop goes on.
  while (at_.size() >= max_ && !at_.contains(key) && !order_.empty()) {
    auto [old, when] = order_.front();
    order_.pop_front();
    if (auto it = at_.find(old); it != at_.end() && it->second.at == when) at_.erase(it);
  }
  // Renoting a key resets its misses and byte baseline, so bytes sent before this refusal prove
  // nothing.
  at_[key] = Entry{now, 0, std::nullopt};
  order_.emplace_back(key, now);
}

void RefusalMemory::forget(const std::string& key) {
  at_.erase(key);
}

void RefusalMemory::clear() {
  at_.clear();
  order_.clear();
}

std::vector<std::string> RefusalMemory::observe(const std::vector<Listed>& listed, SteadyTime began,
                                                bool complete) {
  std::vector<std::string> served;
  if (at_.empty()) return served;
  std::unordered_set<std::string_view> seen;
  for (const auto& l : listed) {
    auto it = at_.find(l.key);
    if (it == at_.end()) continue;
    seen.insert(it->first);
    Entry& e = it->second;
    e.misses = 0;
    // A listing begun before the refusal may show the client before its
    // hook was answered: it says nothing of what SRS did after the refusal.
    if (e.at >= began) continue;
    // An HLS session's bytes are unknown: one SRS still lists after the
    // refusal is ended, served or not (ending a ghost only frees SRS's
    // session sooner; the refused player gets no seat either way).
    if (l.sendBytes < 0 || (e.sent && l.sendBytes > *e.sent)) served.push_back(l.key);
    // The first listing after a refusal only sets the baseline: 500 then 800 reports the client,
    // 500 then 500 does not.
    e.sent = l.sendBytes;
  }
  if (!complete) return served;
  for (auto it = at_.begin(); it != at_.end();) {
    Entry& e = it->second;
    // The miss count rises only when the earlier tests pass.
    if (e.at < began && !seen.contains(it->first) && ++e.misses >= 2)
      it = at_.erase(it);
    else
      ++it;
  }
  return served;
}

bool holdThroughGap(std::optional<SteadyTime> lastGood, SteadyTime now, std::chrono::seconds hold) {
  return lastGood && now - *lastGood <= hold;
}

}  // namespace seatcap::rules
