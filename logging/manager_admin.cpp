// Channel administration of the logging manager: create, tune, remove, levels, the default
// channel, links, redirections and the loop check, lookups, properties and statistics.

#include <chrono>
#include <cstring>

#include "logging/assert.h"
#include "logging/channel_pattern.h"
#include "logging/gate_backend.h"
#include "logging/manager.h"

namespace Logging {

namespace {

// NoChannel is a marker recognised by its address, so it is ruled out together with null before
// strncmp reads any byte. The prefix counts only at the very start and in lower case: "re:mod.*"
// is a pattern, "mod.re:" is a plain name.
bool IsPattern(const char* name) { return name != nullptr && name != NoChannel && std::strncmp(name, "re:", 3) == 0; }

// The name must not be null, since strpbrk reads it straight away. One blank, tab or '#' anywhere
// is enough to refuse it.
bool HasForbiddenCharacter(const char* name) { return std::strpbrk(name, " \t#") != nullptr; }

// The word of a type in the self-trace; empty for a type without a back end anywhere.
std::string TypeWord(std::uint32_t type) {
  return type == CT_SHAREDFILE ? std::string("shared file") : GetTypeString(type);
}

}  // namespace

// Call it with the read side of lock_ held. The lock may be let go and taken again inside, so look
// a channel up only after this returns; an iterator taken earlier may be stale. The result is a
// string of its own and stays valid across that gap.
std::string LoggingManager::PrepareName(const char* name) {
  std::string normal = NormalizeChannelID(name);
  MarkAccessed(normal);
  AutoCreateUnderReadLock(normal.c_str());
  return normal;
}

// Gives an empty result for a plain name and for a pattern that does not compile. It takes the
// read side itself, so the callers here run it before they lock. The matching works on a copy of
// the names with no lock held, and a slow pattern therefore holds up nobody who needs the table.
LoggingManager::PatternMatch LoggingManager::MatchPattern(const char* name) {
  PatternMatch match;
  if (!IsPattern(name)) return match;
  // The three bytes of "re:" are skipped; the rest is the expression.
  const ChannelPattern pattern(name + 3);
  if (!pattern.Valid()) {
    LogTrace(2, "regex_error caught: %s", pattern.Error().c_str());
    return match;
  }
  std::vector<std::string> names;
  {
    ReadLocker guard(lock_);
    names.reserve(Channels.size());
    for (const auto& entry : Channels) names.push_back(entry.first);
  }
  // The matcher bounds each name; this bounds the names together, so that many long names
  // cannot add up to a stall either.
  const auto start = std::chrono::steady_clock::now();
  constexpr auto kBudget = std::chrono::milliseconds(250);
  for (std::string& candidate : names) {
    // The time is checked before a name is tried, not during the match. A match begun at 249 ms
    // still runs to its end, and the name after it is then refused without being tried.
    const ChannelPattern::Result result = std::chrono::steady_clock::now() - start > kBudget
                                              ? ChannelPattern::Result::kTooComplex
                                              : pattern.Match(candidate);
    switch (result) {
      case ChannelPattern::Result::kMatch:
        // Moving is fine here because the loop visits a candidate once and the copied list is not
        // read again.
        match.names.push_back(std::move(candidate));
        break;
      case ChannelPattern::Result::kNoMatch:
        break;
      case ChannelPattern::Result::kTooComplex:
        LogTrace(2, "regex_error caught: pattern too complex, refused: %.64s", name + 3);
        // It is all or nothing: names that matched before the refusal are dropped too, so an
        // operation is not applied to half of what the pattern covers. The callers then see no
        // channel and answer that it does not exist.
        match.names.clear();
        return match;
    }
  }
  return match;
}

// Turns a name into the channels that exist right now, so lock_ must be held on either side, and
// the result holds only as long as the lock does. A plain name gives none or one; a pattern gives
// what is left of the list from MatchPattern. A channel created after that matching is not picked
// up.
std::vector<std::string> LoggingManager::QueryChannels(const char* name, const PatternMatch& matched) {
  std::vector<std::string> found;
  name = NormalizeChannelID(name);
  if (name == NoChannel) return found;
  if (!IsPattern(name)) {
    if (Channels.find(std::string_view(name)) != Channels.end()) found.emplace_back(name);
    return found;
  }
  // Matched before the lock was taken; a channel removed since then is left out.
  for (const std::string& match : matched.names) {
    if (Channels.find(match) != Channels.end()) found.push_back(match);
  }
  return found;
}

// Needs the write side of lock_, as it adds to the table. The new back end gets its configuration
// before it is entered, so a refused configuration leaves the table as it was. The status of
// SetConfig goes back to the caller unchanged.
int LoggingManager::CreateChannel(const std::string& name, const ChannelConfig& config) {
  // The callers look the name up first, so finding it here is a programming error: it is asserted
  // as well as returned.
  if (Channels.find(name) != Channels.end()) {
    AssertionFailed("!exists", __FILE__, __LINE__);
    return LOGGING_RC_CHANNEL_IS_ALREADY_EXISTS;
  }
  // Taken before the back end is made because an empty word tells an unknown type, which is
  // asserted, from a known one that is merely refused.
  const std::string word = TypeWord(config.GetType());
  Backend* created = CreateBackend(config.GetType(), init_.LogDir);
  if (created == nullptr) {
    if (word.empty()) AssertionFailed("!\"Unsupported backend type\"", __FILE__, __LINE__);
    // A known type whose back end this build does not carry is refused the same way.
    return LOGGING_RC_UNSUPPORTED_BACKEND_TYPE;
  }
  // Ownership passes to the shared pointer at once, so the early return below destroys the refused
  // back end.
  std::shared_ptr<Backend> backend(created);
  LogTrace(2, "CreateChannel: %s (%s)", name.c_str(), word.c_str());
  if (const int status = backend->SetConfig(name.c_str(), config); status != 0) {
    LogTrace(2, "CreateChannel: SetConfig for channel %s. status=%Xh", name.c_str(), static_cast<unsigned>(status));
    return status;
  }
  // The pointer is stored beside the back end, so the access entry of a name has to stay at its
  // address for as long as the channel exists.
  AccessCount* access = MarkAccessed(name);
  Channels.emplace(name, Channel{backend, access});
  // The panic output shares ownership of this back end. It is handed over last, once the
  // configuration has been accepted and the channel is in the table.
  if (name == STDPANIC_CHANNEL) SetPanicLogic(backend);
  return LOGGING_RC_NOERROR;
}

// Needs the write side of lock_. It does nothing for a name that is not predefined or already has
// a channel, so callers may pass any plain name and look it up afterwards.
void LoggingManager::AutoCreate(const char* name) {
  // The lookup is repeated here although AutoCreateUnderReadLock has done it: another thread may
  // have made the channel while the lock was let go, and CreateChannel would assert on the
  // duplicate.
  if (!IsPredefinedChannel(name) || Channels.find(std::string_view(name)) != Channels.end()) return;
  std::unique_ptr<ChannelConfig> config(CreatePredefinedChannelConfig(name));
  const int code = CreateChannel(name, *config);
  if (!(code == LOGGING_RC_NOERROR)) AssertionFailed("code == LOGGING_RC_NOERROR", __FILE__, __LINE__);
}

// Entered and left with the read side held. In the common case, where nothing has to be made, the
// lock is not let go at all.
void LoggingManager::AutoCreateUnderReadLock(const char* name) {
  if (!IsPredefinedChannel(name) || Channels.find(std::string_view(name)) != Channels.end()) return;
  // The read side is given up before the write side is asked for: a thread that kept it would wait
  // for itself. The table may change in this gap.
  lock_.UnlockAfterReading();
  {
    WriteLocker guard(lock_);
    AutoCreate(name);
  }
  lock_.LockForReading();
}

// The record is judged before the name, so a bad record gives LOGGING_RC_INVALID_CONFIG even when
// the name is bad as well.
int LoggingManager::TuneChannel(const char* name, const _log_channel_config* record) {
  std::unique_ptr<ChannelConfig> config(ChannelConfig::Create(record));
  if (config == nullptr) return LOGGING_RC_INVALID_CONFIG;
  return TuneChannel(name, *config);
}

// Creates the channel, changes it in place or replaces its back end, depending on what the table
// holds. All of it runs under one hold of the write side, so no other thread sees the name missing
// halfway through a replacement.
int LoggingManager::TuneChannel(const char* name, const ChannelConfig& config) {
  if (name == NoChannel || IsPattern(name)) {
    LogTrace(2, "TuneChannel: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  WriteLocker guard(lock_);
  const std::string channel = NormalizeChannelID(name);
  if (HasForbiddenCharacter(channel.c_str())) {
    LogTrace(2, "TuneChannel: invalid channel name - %s", channel.c_str());
    return LOGGING_RC_INVALID_PARAM;
  }
  const std::uint32_t type = config.GetType();
  // The panic channel may only be a debugger, console or file channel. The check comes before the
  // table is touched, so an existing panic channel survives a refused type.
  if (channel == STDPANIC_CHANNEL && type != CT_DEBUGGER && type != CT_CONSOLE && type != CT_FILE) {
    LogTrace(2, "TuneChannel: not allowed type(%i) for panic channel", static_cast<int>(type));
    return LOGGING_RC_INVALID_PARAM;
  }
  MarkAccessed(channel);
  auto it = Channels.find(channel);
  if (it == Channels.end()) return CreateChannel(channel, config);
  // With the same type the back end object stays, and its links and redirection stay with it.
  // "con" tuned from level 2 to level 4 as a console keeps its listeners.
  if (it->second.backend->GetConfig().GetType() == type) {
    if (const int status = it->second.backend->SetConfig(channel.c_str(), config); status != 0) {
      LogTrace(2, "TuneChannel: SetConfig for channel %s. status=%Xh", channel.c_str(), static_cast<unsigned>(status));
      return status;
    }
    // The panic output is set again after an in-place change too, so it follows the new
    // configuration.
    if (channel == STDPANIC_CHANNEL) SetPanicLogic(it->second.backend);
    return LOGGING_RC_NOERROR;
  }
  // Another type needs another back end, and the links held by the old one go with it. Links and
  // redirections in other channels are not cleared as EraseChannel would do, because they go by
  // name and the new back end takes the same name.
  it->second.backend->StopChannel();
  Channels.erase(it);
  return CreateChannel(channel, config);
}

// Needs the write side of lock_, and the iterator is dead afterwards. Links and redirections are
// kept as names in other back ends, so the whole table is gone through to take this name out of
// them.
void LoggingManager::EraseChannel(ChannelMap::iterator it) {
  // Copied because the key is destroyed by the erase, while the name is still needed for the links
  // and the trace.
  const std::string name = it->first;
  it->second.backend->StopChannel();
  Channels.erase(it);
  // Asked after the erase, so the answer is false when the removed channel was the default one.
  AdjustDefaultChannel(Channels.find(defaultChannel_) != Channels.end());
  for (auto& entry : Channels) {
    Backend& backend = *entry.second.backend;
    (void)backend.RemoveLink(name);  // 6 for the channels that never listened to it
    // A channel that was redirected to the removed one takes its own events again.
    if (backend.GetRedirection() == name) backend.SetRedirection("");
  }
  LogTrace(2, "RemoveChannel: %s", name.c_str());
}

// Works on one channel or on all that a pattern matches. Nothing is created on demand here:
// removing a predefined channel that has not been made yet reports that it does not exist.
int LoggingManager::RemoveChannel(const char* name) {
  if (name == NoChannel) {
    LogTrace(2, "RemoveChannel: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  const PatternMatch matched = MatchPattern(name);
  WriteLocker guard(lock_);
  const char* normal = NormalizeChannelID(name);
  MarkAccessed(normal);
  const std::vector<std::string> found = QueryChannels(normal, matched);
  if (found.empty()) {
    LogTrace(2, "RemoveChannel: channel does not exist %s", normal);
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  // The list holds names, not iterators, so erasing one channel cannot spoil the step to the next.
  for (const auto& match : found) {
    const auto it = Channels.find(match);
    if (it != Channels.end()) EraseChannel(it);
  }
  return LOGGING_RC_NOERROR;
}

void LoggingManager::RemoveAllChannels() {
  // Declared outside the locked block so that it outlives the guard; the last owners of the back
  // ends go when the function ends.
  ChannelMap removed;
  {
    WriteLocker guard(lock_);
    // The channels are stopped while the lock still keeps other threads out of the table.
    for (auto& entry : Channels) entry.second.backend->StopChannel();
    removed.swap(Channels);
    // False because the table is empty by now, whatever the default was.
    AdjustDefaultChannel(false);
  }
  // Back ends are destroyed outside the lock: a custom tracer's Release may log.
}

// The read side is enough: the level lives in the back end and no entry is added or taken away. A
// predefined channel that is missing is made first, so its level can be set before its first
// event.
int LoggingManager::SetLevel(const char* name, int level) {
  if (name == NoChannel) {
    LogTrace(2, "SetLevel: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  const PatternMatch matched = MatchPattern(name);
  ReadLocker guard(lock_);
  const std::string normal = PrepareName(name);
  const std::vector<std::string> found = QueryChannels(normal.c_str(), matched);
  if (found.empty()) {
    LogTrace(2, "SetLevel: channel does not exist %s", normal.c_str());
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  for (const auto& match : found) {
    const auto it = Channels.find(match);
    if (it == Channels.end()) continue;
    it->second.backend->SetLevel(level);
    // Comes after the new level is in place. Threads keep a summary of what a name reaches, and
    // one rebuilt before the change would go on filtering by the old level.
    TableChanged();
    LogTrace(2, "SetLevel: %s level=%i", match.c_str(), level);
  }
  return LOGGING_RC_NOERROR;
}

// The name is used as given, without NormalizeChannelID, because null and the empty string, which
// stand for the default channel elsewhere, are refused here.
int LoggingManager::SetDefaultChannel(const char* name) {
  if (name == nullptr || *name == '\0' || name == NoChannel || IsPattern(name)) {
    LogTrace(2, "SetDefaultChannel: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  WriteLocker guard(lock_);
  MarkAccessed(name);
  // Lets a predefined channel such as "null" become the default before anything was logged to it.
  AutoCreate(name);
  if (Channels.find(std::string_view(name)) == Channels.end()) {
    LogTrace(2, "SetDefaultChannel: channel does not exist %s", name);
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  // Set only once the channel is known to exist, so a failed call keeps the old default.
  defaultChannel_ = name;
  LogTrace(2, "SetDefaultChannel: %s", name);
  return LOGGING_RC_NOERROR;
}

// Returns a copy, since the member may change as soon as the lock is released.
std::string LoggingManager::GetDefaultChannel() {
  ReadLocker guard(lock_);
  return defaultChannel_;
}

// Walks depth first through the redirection and the links. Names are not taken off the visited
// list on the way back, so a second arrival by any route is refused, not just a cycle. With B
// linked to A, C and D, and both C and D linked to E, the walk goes B, A, C, E, D and fails at the
// second E. A name without a channel fails too. The depth cannot exceed the number of channels.
bool LoggingManager::ValidateChannel(const std::string& name, std::vector<std::string>& visited) {
  const auto it = Channels.find(name);
  if (it == Channels.end()) return false;
  for (const auto& seen : visited) {
    if (seen == name) return false;
  }
  visited.push_back(name);
  Backend& backend = *it->second.backend;
  // The redirection and the links are both followed, although a redirected channel does not use
  // its links. They come into use again when the redirection is removed, and must not reach a
  // channel twice then.
  if (!backend.GetRedirection().empty() && !ValidateChannel(backend.GetRedirection(), visited)) return false;
  for (const auto& link : backend.GetLinks()) {
    if (!ValidateChannel(link, visited)) return false;
  }
  return true;
}

// Both ends named, and the source a plain name: a link runs from channels to one channel.
bool LoggingManager::LinkEndsValid(const char* listener, const char* source) {
  if (listener != NoChannel && source != NoChannel && !IsPattern(source)) return true;
  LogTrace(2, "LinkChannel: invalid param");
  return false;
}

// The link is stored in the source's back end under the listener's name. With a pattern as
// listener the matches are linked one after another, and the first failure ends the call while the
// links made before it stay.
int LoggingManager::LinkChannel(const char* listener, const char* source) {
  if (!LinkEndsValid(listener, source)) return LOGGING_RC_INVALID_PARAM;
  const PatternMatch matched = MatchPattern(listener);
  WriteLocker guard(lock_);
  const std::string from = NormalizeChannelID(listener);
  const std::string to = NormalizeChannelID(source);
  MarkAccessed(to);
  // The listener is made on demand before the search, so "debugger" can be linked without having
  // been used.
  AutoCreate(from.c_str());
  const std::vector<std::string> found = QueryChannels(from.c_str(), matched);
  if (found.empty()) {
    LogTrace(2, "LinkChannel: no such channel (from) %s", from.c_str());
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  for (const auto& match : found) {
    MarkAccessed(match);
    // The source is made only after a listener was found, so a call with an unknown listener
    // creates nothing.
    AutoCreate(to.c_str());
    const auto it = Channels.find(to);
    if (it == Channels.end()) {
      LogTrace(2, "LinkChannel: no such channel (to) %s", to.c_str());
      return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    if (const int rc = it->second.backend->AddLink(match); rc != 0) {
      LogTrace(2, "LinkChannel: add link %s->%s error %Xh", match.c_str(), to.c_str(), static_cast<unsigned>(rc));
      return rc;
    }
    std::vector<std::string> visited;
    // The new link leaves the source, so any cycle it closes runs through the source; that is why
    // the walk starts there. The list of visited names has to be fresh for each link, or the names
    // from the last walk would count as second arrivals.
    if (!ValidateChannel(to, visited)) {
      LogTrace(2, "LinkChannel: invalid link %s->%s", match.c_str(), to.c_str());
      (void)it->second.backend->RemoveLink(match);  // added just above: cannot be missing
      return LOGGING_RC_ENDLESS_LOOP;
    }
    LogTrace(2, "LinkChannel: %s linked to %s", match.c_str(), to.c_str());
  }
  return LOGGING_RC_NOERROR;
}

// Creates nothing: a source or listener that is not in the table is an error. With a pattern, the
// first match that was not linked ends the call with the back end's code.
int LoggingManager::UnlinkChannel(const char* listener, const char* source) {
  if (!LinkEndsValid(listener, source)) return LOGGING_RC_INVALID_PARAM;
  const PatternMatch matched = MatchPattern(listener);
  WriteLocker guard(lock_);
  const std::string from = NormalizeChannelID(listener);
  const std::string to = NormalizeChannelID(source);
  MarkAccessed(to);
  // Looked up once for the whole loop, which is possible because removing links does not change
  // the table.
  const auto it = Channels.find(to);
  if (it == Channels.end()) {
    LogTrace(2, "UnlinkChannel: channel does not exist");
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  const std::vector<std::string> found = QueryChannels(from.c_str(), matched);
  if (found.empty()) {
    LogTrace(2, "LinkChannel: no such channel %s", from.c_str());
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  for (const auto& match : found) {
    MarkAccessed(match);
    if (const int rc = it->second.backend->RemoveLink(match); rc != 0) {
      LogTrace(2, "UnlinkChannel: unlink %s from %s. Failed rc=%i", match.c_str(), to.c_str(), rc);
      return rc;
    }
    LogTrace(2, "UnlinkChannel: unlink %s from %s", match.c_str(), to.c_str());
  }
  return LOGGING_RC_NOERROR;
}

// NoChannel as target removes the redirection; any other target is made on demand if it is
// predefined. The source is not made, so it has to exist.
int LoggingManager::RedirectChannel(const char* from, const char* to) {
  if (from == NoChannel || IsPattern(to)) {
    LogTrace(2, "RedirectChannel: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  const PatternMatch matched = MatchPattern(from);
  WriteLocker guard(lock_);
  const std::string source = NormalizeChannelID(from);
  const bool remove = to == NoChannel;
  const std::string target = remove ? std::string() : std::string(NormalizeChannelID(to));
  if (!remove) MarkAccessed(target);
  const std::vector<std::string> found = QueryChannels(source.c_str(), matched);
  if (found.empty()) {
    LogTrace(2, "RedirectChannel: no such channel (from) %s", source.c_str());
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  for (const auto& match : found) {
    MarkAccessed(match);
    const auto it = Channels.find(match);
    if (it == Channels.end()) continue;
    if (remove) {
      LogTrace(2, "RedirectChannel: Remove redirection of channel %s", match.c_str());
      it->second.backend->SetRedirection("");
      return LOGGING_RC_NOERROR;
    }
    // The iterator to the source is used again after this insertion, so ChannelMap has to be a
    // container whose iterators survive an insert.
    AutoCreate(target.c_str());
    if (Channels.find(target) == Channels.end()) {
      LogTrace(2, "RedirectChannel: no such channel (to) %s", target.c_str());
      return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    it->second.backend->SetRedirection(target.c_str());
    std::vector<std::string> visited;
    // The walk starts at the redirected channel, since the new edge leaves it. Redirecting "A" to
    // "A" fails at the second step, where "A" is already on the list.
    if (!ValidateChannel(match, visited)) {
      LogTrace(2, "RedirectChannel: invalid redirection %s->%s", match.c_str(), target.c_str());
      it->second.backend->SetRedirection("");
      return LOGGING_RC_ENDLESS_LOOP;
    }
    LogTrace(2, "RedirectChannel: %s->%s", match.c_str(), target.c_str());
  }
  return LOGGING_RC_NOERROR;
}

// The empty string stands for a refused name, a missing channel and a channel without redirection
// alike.
std::string LoggingManager::GetRedirect(const char* name) {
  if (name == NoChannel || IsPattern(name)) {
    LogTrace(2, "GetRedirect: invalid param");
    return std::string();
  }
  ReadLocker guard(lock_);
  const auto it = Channels.find(std::string_view(NormalizeChannelID(name)));
  return it != Channels.end() ? it->second.backend->GetRedirection() : std::string();
}

// Gives the names of the listeners as a copy. A name in the list need not have a channel any more.
std::vector<std::string> LoggingManager::GetLinks(const char* name) {
  if (name == NoChannel || IsPattern(name)) {
    LogTrace(2, "GetLinks: invalid param");
    return {};
  }
  ReadLocker guard(lock_);
  const auto it = Channels.find(std::string_view(NormalizeChannelID(name)));
  return it != Channels.end() ? it->second.backend->GetLinks() : std::vector<std::string>();
}

// The caller owns the configuration it gets and has to delete it. On failure the pointer is null.
int LoggingManager::GetChannel(const char* name, ChannelConfig*& out) {
  out = nullptr;
  if (name == NoChannel || IsPattern(name)) return LOGGING_RC_INVALID_PARAM;
  std::string normal;
  {
    // The write side is needed because a predefined channel may be made here. It is let go before
    // a gate is asked.
    WriteLocker guard(lock_);
    normal = NormalizeChannelID(name);
    AutoCreate(normal.c_str());
    MarkAccessed(normal);
    const auto it = Channels.find(normal);
    if (it != Channels.end()) {
      out = it->second.backend->GetConfig().Clone();
      return LOGGING_RC_NOERROR;
    }
  }
  // A channel only a gate knows gives the remote configuration, so that re-tuning a copy of it
  // (the enable, level and flags commands) makes it a channel here. Asked under the read side:
  // a gate may wait for its receiver's answer, and deliveries must not wait with it.
  ReadLocker guard(lock_);
  // The table may have changed between the two locks. The search begins with the local channels
  // again, so one created in between is still found.
  Mutex* gateLock = nullptr;
  const ChannelConfig* found = FindConfigWithReadLock(normal.c_str(), gateLock);
  // Copied before the gate is unlocked, because the original sits in the gate's list and may
  // change right after.
  if (found != nullptr) out = found->Clone();
  if (gateLock != nullptr) gateLock->Unlock();
  return found != nullptr ? LOGGING_RC_NOERROR : LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
}

// A local question may be a pattern, while a question that goes on to the gates must be one plain,
// non-empty name. Asking does not create a predefined channel.
bool LoggingManager::ChannelExists(const char* name, bool localOnly) {
  const bool refused =
      localOnly ? name == NoChannel : (name == nullptr || name == NoChannel || *name == '\0' || IsPattern(name));
  if (refused) {
    LogTrace(2, "ChannelExists: invalid param");
    return false;
  }
  const PatternMatch matched = MatchPattern(name);
  ReadLocker guard(lock_);
  const std::string normal = NormalizeChannelID(name);
  MarkAccessed(normal);
  if (!QueryChannels(normal.c_str(), matched).empty()) return true;
  if (localOnly) return false;
  Mutex* gateLock = nullptr;
  const ChannelConfig* found = FindConfigWithReadLock(normal.c_str(), gateLock);
  // Unlocking first is allowed here, as the pointer is only compared with null afterwards and not
  // followed.
  if (gateLock != nullptr) gateLock->Unlock();
  return found != nullptr;
}

// The caller holds lock_ and, when gateLock comes back non-null, must unlock it once it is done
// with the result. The pointer is good only while both are held. Local channels win over gates,
// and among gates the first in table order that knows the name.
const ChannelConfig* LoggingManager::FindConfigWithReadLock(const char* name, Mutex*& gateLock) {
  gateLock = nullptr;
  const auto it = Channels.find(std::string_view(name));
  if (it != Channels.end()) return &it->second.backend->GetConfig();
  for (const auto& entry : Channels) {
    Backend& backend = *entry.second.backend;
    if (backend.GetConfig().GetType() != CT_GATE) continue;
    auto* gate = dynamic_cast<GateBackend*>(&backend);
    if (gate == nullptr) continue;
    // The gate's remote list changes under its own lock, as when an event passes it.
    Mutex* lock = (backend.GetFlags() & BF_SERIALIZE) != 0 ? backend.GetLock() : nullptr;
    if (lock != nullptr) lock->Lock();
    if (const ChannelConfig* config = gate->FindConfig(name); config != nullptr) {
      // The gate stays locked on this path; the duty to unlock it passes to the caller.
      gateLock = lock;
      return config;
    }
    // Released before the next gate is tried, so a search holds no more than one gate's lock at a
    // time.
    if (lock != nullptr) lock->Unlock();
  }
  return nullptr;
}

int LoggingManager::GetProperty(const char* name, const char* property, std::string& out) {
  if (name == NoChannel || IsPattern(name)) {
    LogTrace(2, "GetProperty: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  ReadLocker guard(lock_);
  // Comes before the lookup, since a predefined channel may be made here and the lock let go
  // meanwhile.
  const std::string normal = PrepareName(name);
  const auto it = Channels.find(normal);
  if (it == Channels.end()) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  return it->second.backend->GetProperty(property, out);
}

int LoggingManager::GetDWordProperty(const char* name, const char* property, std::uint32_t& out) {
  if (name == NoChannel || IsPattern(name)) {
    LogTrace(2, "GetDWordProperty: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  ReadLocker guard(lock_);
  const std::string normal = PrepareName(name);
  const auto it = Channels.find(normal);
  if (it == Channels.end()) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  unsigned value = 0;
  const int rc = it->second.backend->GetDWordProperty(property, value);
  // The back end writes to a local value, so the caller's variable keeps its content when the
  // property cannot be read.
  if (rc == 0) out = value;
  return rc;
}

// With a pattern, the first back end that refuses ends the call; matches set before it keep the
// new value. A null value is shown in the trace as clearing the property.
int LoggingManager::SetProperty(const char* name, const char* property, const char* value) {
  if (name == NoChannel) {
    LogTrace(2, "SetProperty: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  const PatternMatch matched = MatchPattern(name);
  ReadLocker guard(lock_);
  const std::string normal = PrepareName(name);
  const std::vector<std::string> found = QueryChannels(normal.c_str(), matched);
  if (found.empty()) {
    LogTrace(2, "SetProp: channel does not exist %s", normal.c_str());
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  // These replacements are for the trace only, because %s must not get a null pointer. The back
  // end gets the original pointers.
  const char* shown = value != nullptr ? value : "<clear>";
  const char* key = property != nullptr ? property : "";
  for (const auto& match : found) {
    const auto it = Channels.find(match);
    if (it == Channels.end()) continue;
    const int rc = it->second.backend->SetProperty(property, value);
    // Reported before the result is looked at, so the summaries are renewed after a failed call as
    // well.
    TableChanged();
    if (rc != 0) {
      LogTrace(2, "SetProp: channel=%s %s=%s. Failed rc=%i", match.c_str(), key, shown, rc);
      return rc;
    }
    LogTrace(2, "SetProp: channel=%s %s=%s", match.c_str(), key, shown);
  }
  return LOGGING_RC_NOERROR;
}

std::vector<std::string> LoggingManager::GetPropertyName(const char* name, bool user) {
  if (name == NoChannel || IsPattern(name)) {
    LogTrace(2, "GetPropertyName: invalid param");
    return {};
  }
  ReadLocker guard(lock_);
  const auto it = Channels.find(std::string_view(NormalizeChannelID(name)));
  return it != Channels.end() ? it->second.backend->GetPropertyName(user) : std::vector<std::string>();
}

// The output is written only when true is returned. A name that was logged to but has no channel
// gives false.
bool LoggingManager::GetUsageCount(const char* name, std::uint64_t& out) {
  if (name == NoChannel || IsPattern(name)) {
    LogTrace(2, "GetUsageCount: invalid param");
    return false;
  }
  ReadLocker guard(lock_);
  const auto it = Channels.find(std::string_view(NormalizeChannelID(name)));
  if (it == Channels.end()) return false;
  out = it->second.backend->GetUsageCount();
  return true;
}

std::vector<std::string> LoggingManager::GetChannels() {
  ReadLocker guard(lock_);
  std::vector<std::string> names;
  names.reserve(Channels.size());
  for (const auto& entry : Channels) names.push_back(entry.first);
  return names;
}

std::vector<OwnerChannel> LoggingManager::SnapshotChannels() {
  ReadLocker guard(lock_);
  std::vector<OwnerChannel> channels;
  channels.reserve(Channels.size());
  for (const auto& entry : Channels) {
    // The mark is 1 for the default channel and 0 for the others. No entry carries it while the
    // default channel has not been made yet.
    channels.emplace_back(entry.first, entry.first == defaultChannel_ ? 1u : 0u, &entry.second.backend->GetConfig());
  }
  return channels;
}

// The two locks are taken one after the other and not nested, so this adds no lock order to keep.
// The counts and the table may therefore be from slightly different moments.
std::map<std::string, std::uint32_t> LoggingManager::GetAccessMap() {
  std::map<std::string, std::uint32_t> copy;
  {
    Common::Locker<Mutex> guard(accessLock_);
    for (const auto& entry : accessMap_) copy.emplace(entry.first, entry.second.Total());
  }
  ReadLocker guard(lock_);
  for (const auto& entry : Channels) {
    // A channel that has handled events but has no entry under its name is listed with 0, so it is
    // not missing from the report.
    if (copy.find(entry.first) == copy.end() && entry.second.backend->GetUsageCount() != 0) {
      copy.emplace(entry.first, 0);
    }
  }
  return copy;
}

bool LoggingManager::GetLevel(const char* name, int& level) {
  if (name == NoChannel || IsPattern(name)) return false;
  ReadLocker guard(lock_);
  const auto it = Channels.find(std::string_view(NormalizeChannelID(name)));
  if (it == Channels.end()) return false;
  // SetLevel changes this value under the read side too, so both can run at once; hence LoadLive
  // and not a plain read.
  level = static_cast<int>(LoadLive(it->second.backend->GetConfig().Level));
  return true;
}

// The read side is held for the whole round, so no channel can be removed while it is being
// flushed.
void LoggingManager::FlushBuffers() {
  ReadLocker guard(lock_);
  for (const auto& entry : Channels) entry.second.backend->FlushBuffers();
}

}  // namespace Logging
