/*
 * Builds the request for one alert to a webhook robot or the Telegram chat, reads the robot's
 * reply into a verdict, and prepares replies and addresses for the log with secrets masked. The
 * text flows from alertText::message() into the body and, for a signed robot, into a signature in
 * the body or the URL. judgeReply() then turns status and body into taken, slow down, transient or
 * refused. The mask rules are made from the same hook and sent URL and passed to maskedExcerpt().
 * The length functions measure text before Slack escaping. The only shared state is the atomic
 * counters per kind.
 */
#include "sync/alert/webhook.hpp"

#include "platform/json.hpp"
#include "platform/url.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>

namespace tavro::sync {

namespace {

using platform::field;

// The position of a kind here is its index in gSent and gFailed and its place in webhookCounts(),
// so the three stay in step when a kind is added.
constexpr std::array<std::string_view, 5> kKinds = {"feishu", "dingtalk", "wecom", "slack", "json"};

// Allocated and never freed, so a sender thread still running at exit never counts into a
// destroyed array.
std::array<std::atomic<std::int64_t>, kKinds.size()>& gSent =
    *new std::array<std::atomic<std::int64_t>, kKinds.size()>{};
std::array<std::atomic<std::int64_t>, kKinds.size()>& gFailed =
    *new std::array<std::atomic<std::int64_t>, kKinds.size()>{};

// An unknown kind gives kKinds.size(), one past the last counter, so the result must be checked
// before it is used as an index.
std::size_t kindIndex(std::string_view kind) {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i] == kind) return i;
  return kKinds.size();
}

// The bodies, as records of the JSON codec, members in the robots' order.
struct tgBody {
  std::string ChatID, Text;
  static constexpr std::string_view typeName = "TGMessage";
  static constexpr auto fields() {
    return std::make_tuple(field("chat_id", "ChatID", &tgBody::ChatID),
                           field("text", "Text", &tgBody::Text));
  }
};
struct textContent {
  std::string Text;
  static constexpr std::string_view typeName = "content";
  static constexpr auto fields() {
    return std::make_tuple(field("text", "Text", &textContent::Text));
  }
};
struct feishuBody {
  std::string MsgType = "text";
  textContent Content;
  static constexpr std::string_view typeName = "feishu";
  static constexpr auto fields() {
    return std::make_tuple(field("msg_type", "MsgType", &feishuBody::MsgType),
                           field("content", "Content", &feishuBody::Content));
  }
};
// Feishu takes the timestamp and signature inside the body, while DingTalk takes them in the URL.
// The timestamp is a string here and must be the very text that was signed.
struct feishuSignedBody {
  std::string Timestamp, Sign, MsgType = "text";
  textContent Content;
  static constexpr std::string_view typeName = "feishu";
  static constexpr auto fields() {
    return std::make_tuple(field("timestamp", "Timestamp", &feishuSignedBody::Timestamp),
                           field("sign", "Sign", &feishuSignedBody::Sign),
                           field("msg_type", "MsgType", &feishuSignedBody::MsgType),
                           field("content", "Content", &feishuSignedBody::Content));
  }
};
// Differs from textContent in its JSON key: here the message sits under "content", there under
// "text". Swapping the two yields valid JSON that the robot cannot read.
struct contentText {
  std::string Content;
  static constexpr std::string_view typeName = "text";
  static constexpr auto fields() {
    return std::make_tuple(field("content", "Content", &contentText::Content));
  }
};
struct robotBody {  // DingTalk and WeCom
  std::string MsgType = "text";
  contentText Text;
  static constexpr std::string_view typeName = "robot";
  static constexpr auto fields() {
    return std::make_tuple(field("msgtype", "MsgType", &robotBody::MsgType),
                           field("text", "Text", &robotBody::Text));
  }
};
struct slackBody {
  std::string Text;
  static constexpr std::string_view typeName = "slack";
  static constexpr auto fields() {
    return std::make_tuple(field("text", "Text", &slackBody::Text));
  }
};
struct jsonBody {
  std::string Head, Title, Text, Message;
  static constexpr std::string_view typeName = "json";
  static constexpr auto fields() {
    return std::make_tuple(
        field("head", "Head", &jsonBody::Head), field("title", "Title", &jsonBody::Title),
        field("text", "Text", &jsonBody::Text), field("message", "Message", &jsonBody::Message));
  }
};

// A query value as a robot may echo it, decoded; a malformed escape leaves
// it as it was sent.
std::string queryUnescape(std::string_view s) {
  std::string out;
  return platform::url::percentDecode(s, out, true) ? out : std::string(s);
}

// Bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // Tested from the highest lead byte down, so each test needs only a lower bound: 0xE6, the first
  // byte of 推, fails 0xF0 and gives 3.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;  // a stray continuation byte counts alone
}

// One character's length in the destination's measure.
std::size_t unitLength(std::string_view kind, std::string_view ch) {
  // A four-byte UTF-8 character lies outside the basic plane and takes a surrogate pair, so an
  // emoji counts 2 and 推 counts 1.
  if (kind == "telegram") return ch.size() == 4 ? 2 : 1;  // UTF-16 units
  if (kind == "slack") {
    // These are the lengths of what slackEscape() writes, so the text must be measured before
    // escaping; measured afterwards, each ampersand would count again.
    if (ch == "&") return 5;
    if (ch == "<" || ch == ">") return 4;
    return 1;
  }
  return ch.size();
}

}  // namespace

std::string alertText::message() const {
  std::string m = head + "[" + title + "]";
  // The count appears only when the alert stands for more than one stream: three streams give
  // "推流报警[host] 共3路" and the text on the next line.
  if (streams > 1) m += " 共" + std::to_string(streams) + "路";
  return m + "\n" + text;
}

std::string hmacSha256Base64(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // EVP_EncodeBlock ends its output with a NUL of its own.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  // SHA-256 gives 32 bytes, so the buffer is 4 * 11 + 1 = 45 bytes. The returned count, 44, leaves
  // out the NUL, and the resize cuts it off; left in, it would become part of the signature.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string encodeTGMessage(const std::string& chatID, const std::string& text) {
  return platform::json::encode(tgBody{chatID, text});
}

std::string slackEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the source escapes each character once. Replacing in several passes could escape
  // the ampersand of an entity just written. Going byte by byte is fine, since no byte of a
  // multi-byte UTF-8 character equals an ASCII one.
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// A signature is bound to unixMs, so a signed request belongs to the moment it was built for. The
// URL is a copy of the hook's, which lets the DingTalk branch extend it without touching the
// settings.
webhookRequest buildWebhookRequest(const config::alertWebhook& hook, const alertText& alert,
                                   std::int64_t unixMs) {
  using platform::json::encode;
  const std::string message = alert.message();
  webhookRequest r{hook.Url, ""};
  if (hook.Kind == "feishu") {
    if (hook.Secret.empty()) {
      r.body = encode(feishuBody{"text", {message}});
    } else {
      // Feishu signs in seconds, with the timestamp and secret as the key.
      std::string ts = std::to_string(unixMs / 1000);
      // The HMAC key is the timestamp, a newline and the secret, and the signed data is empty.
      // DingTalk below does the reverse: the secret is the key and the joined text is the data.
      // For unixMs 1700000000123 Feishu signs "1700000000" and DingTalk the full number.
      r.body = encode(
          feishuSignedBody{ts, hmacSha256Base64(ts + "\n" + hook.Secret, ""), "text", {message}});
    }
  } else if (hook.Kind == "dingtalk" || hook.Kind == "wecom") {
    r.body = encode(robotBody{"text", {message}});
    if (hook.Kind == "dingtalk" && !hook.Secret.empty()) {
      std::string ts = std::to_string(unixMs);
      // A robot URL that already has a query is extended with "&", a bare one starts its query
      // with "?". The signature is percent-encoded because Base64 may hold "+", "/" and "=", and a
      // plain "+" in a query is commonly read as a blank.
      r.url += (r.url.find('?') == std::string::npos ? "?" : "&");
      r.url += "timestamp=" + ts + "&sign=" +
               platform::url::percentEncode(hmacSha256Base64(hook.Secret, ts + "\n" + hook.Secret));
    }
  } else if (hook.Kind == "slack") {
    r.body = encode(slackBody{slackEscape(message)});
  } else {
    // Any kind not named above lands here too. The receiver gets the parts separately and also the
    // joined message, so it need not rebuild it.
    r.body = encode(jsonBody{alert.head, alert.title, alert.text, message});
  }
  return r;
}

// Gives nothing unless the body is a JSON object whose `key` holds a number that fits std::int64_t
// exactly; a code sent as a string such as "0" therefore counts as absent.
std::optional<std::int64_t> codeOf(std::string_view body, std::string_view key) {
  boost::json::value v;
  if (!platform::json::parseFirst(body, v).empty() || !v.is_object()) return std::nullopt;
  const auto* m = v.as_object().if_contains(key);
  if (!m || !m->is_number()) return std::nullopt;
  boost::system::error_code ec;
  auto n = m->to_number<std::int64_t>(ec);
  if (ec) return std::nullopt;
  return n;
}

// The order of the tests matters: 429 first, then server faults and statuses of 0 or less, which
// are the same for every kind, and only then the rules of each kind. A default-made verdict means
// the message was taken.
replyVerdict judgeReply(std::string_view kind, long status, std::string_view body,
                        std::int64_t retryAfterSeconds) {
  auto slowDown = [](std::int64_t seconds, std::string why) {
    // A named time is kept to, within reason: a day at most.
    if (seconds <= 0) seconds = kDefaultSlowDownSeconds;
    // With no time named, or one of 0 or less, the default wait applies; 100000 seconds becomes
    // 86400.
    return replyVerdict{replyKind::slowDown, std::min<std::int64_t>(seconds, 86400),
                        std::move(why)};
  };
  const std::string statusText = "status " + std::to_string(status);
  if (status == 429) {
    // Telegram names its wait in the body, under parameters.retry_after, and that wins over the
    // value passed in. If the body cannot be read, the passed value stands.
    std::int64_t wait = retryAfterSeconds;
    if (kind == "telegram") {
      boost::json::value v;
      if (platform::json::parseFirst(body, v).empty() && v.is_object())
        if (const auto* p = v.as_object().if_contains("parameters"); p && p->is_object())
          if (const auto* n = p->as_object().if_contains("retry_after"); n && n->is_number()) {
            boost::system::error_code ec;
            auto seconds = n->to_number<std::int64_t>(ec);
            if (!ec) wait = seconds;
          }
    }
    return slowDown(wait, statusText);
  }
  if (status >= 500 || status <= 0) return {replyKind::transient, 0, statusText};
  if (kind == "telegram")
    return status == 200 ? replyVerdict{} : replyVerdict{replyKind::refused, 0, statusText};
  if (kind == "json")
    return status / 100 == 2 ? replyVerdict{} : replyVerdict{replyKind::refused, 0, statusText};
  if (status != 200) return {replyKind::refused, 0, statusText};
  if (kind == "slack")
    return body == "ok" ? replyVerdict{} : replyVerdict{replyKind::refused, 0, "reply not ok"};
  // Feishu answers "code" (older robots "StatusCode"); DingTalk and WeCom
  // "errcode". Each says 0 for a message taken, with status 200 either way.
  std::optional<std::int64_t> code;
  if (kind == "feishu") {
    code = codeOf(body, "code");
    // The older name is tried only when "code" is absent or not a usable number, so a non-zero
    // "code" is never overruled.
    if (!code) code = codeOf(body, "StatusCode");
  } else {
    code = codeOf(body, "errcode");
  }
  // A status of 200 alone proves nothing for these robots: a web page sent in place of the JSON
  // answer must not count as a delivered alert.
  if (!code) return {replyKind::refused, 0, "reply without a code"};
  if (*code == 0) return {};
  std::string why = "code " + std::to_string(*code);
  // These robots can report a rate limit under status 200, so the codes are matched per kind here;
  // otherwise a message sent too fast would be judged refused instead of held for later.
  bool tooFast = (kind == "dingtalk" && (*code == 410100 || *code == 130101)) ||
                 (kind == "wecom" && *code == 45009) ||
                 (kind == "feishu" && (*code == 9499 || *code == 11232));
  if (tooFast) return slowDown(retryAfterSeconds, why);
  return {replyKind::refused, 0, why};
}

// At each place the first matching rule wins, so rules must come longest first. `keep` bounds
// where reading starts, in bytes of the original: with keep 10, an 8-byte secret starting at 7 is
// replaced whole and reading stops at 15.
std::string maskedExcerpt(std::string_view text, const std::vector<maskRule>& rules,
                          std::size_t keep) {
  // Each place is compared with each rule, and no rule reads past its own
  // length: the cost follows what is kept, never the size of the reply.
  std::string out;
  std::size_t i = 0;
  const std::size_t end = std::min(text.size(), keep);
  while (i < end) {
    bool masked = false;
    for (const auto& [secret, standIn] : rules) {
      if (!secret.empty() && text.compare(i, secret.size(), secret) == 0) {
        out += standIn;
        i += secret.size();
        masked = true;
        break;
      }
    }
    if (!masked) out += text[i++];
  }
  if (i < text.size()) out += " …(" + std::to_string(text.size()) + " bytes)";
  return out;
}

// Keeps the scheme and host and drops everything from the path on, where robots carry their
// tokens. The search starts behind "://", since its slashes would otherwise end the address too
// early.
std::string webhookShownAddress(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", from);
  return std::string(url.substr(0, end));
}

std::vector<maskRule> webhookMaskRules(const config::alertWebhook& hook,
                                       const std::string& sentUrl) {
  std::vector<maskRule> rules;
  auto add = [&](std::string_view s, std::string_view standIn, std::size_t least) {
    // `least` keeps short, ordinary texts readable: a path of just "/" must not mask every slash,
    // nor a four-letter query value every such word in a reply.
    if (s.size() >= least) rules.emplace_back(std::string(s), std::string(standIn));
  };
  const std::string mask(kTokenMask);
  // The sent URL can differ from the configured one by its timestamp and signature, and a text may
  // quote either.
  for (const std::string* url : {&sentUrl, &hook.Url}) {
    std::string shown = webhookShownAddress(*url);
    // The whole URL becomes its shown address instead of the mask, so a log line still tells which
    // host was meant.
    add(*url, shown, 1);
    std::string_view target = std::string_view(*url).substr(shown.size());
    add(target, mask, 1);
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    add(path, mask, 2);
    if (q != std::string_view::npos) {
      std::string_view query = target.substr(q + 1);
      add(query, mask, 1);
      // Each value of the query (the token, the key, the signature), as
      // sent and decoded.
      for (std::size_t from = 0; from <= query.size();) {
        auto amp = query.find('&', from);
        std::string_view pair =
            query.substr(from, amp == std::string_view::npos ? amp : amp - from);
        // Splitting at the first "=" leaves later ones, such as Base64 padding, in the value.
        if (auto eq = pair.find('='); eq != std::string_view::npos) {
          add(pair.substr(eq + 1), mask, 6);
          add(queryUnescape(pair.substr(eq + 1)), mask, 6);
        }
        if (amp == std::string_view::npos) break;
        from = amp + 1;
      }
    }
    // Path pieces that carry a secret: the last one (Feishu's hook id,
    // Slack's secret) and any longer one with a digit (Slack's team and
    // channel ids).
    std::vector<std::string_view> pieces;
    // Starts behind the leading slash, and a trailing slash adds no empty piece: "/a/b/" gives "a"
    // and "b", so "b" still counts as the last one.
    for (std::size_t from = 1; from < path.size();) {
      auto slash = path.find('/', from);
      pieces.push_back(path.substr(from, slash == std::string_view::npos ? slash : slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      bool digit = std::any_of(pieces[k].begin(), pieces[k].end(),
                               [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      // In "/robot/send" neither piece gets a rule: "robot" is not last and has no digit, and
      // "send" is shorter than 6.
      if (k + 1 == pieces.size() || digit) add(pieces[k], mask, 6);
    }
  }
  add(hook.Secret, mask, 1);
  // Longer texts first, so a piece never breaks up the whole it is part of.
  std::stable_sort(rules.begin(), rules.end(), [](const maskRule& a, const maskRule& b) {
    return a.first.size() > b.first.size();
  });
  return rules;
}

std::vector<maskRule> telegramMaskRules(const std::string& token) {
  std::vector<maskRule> rules;
  if (token.empty()) return rules;
  // The whole token goes in before its tail, which already is the longest-first order
  // maskedExcerpt() needs.
  rules.emplace_back(token, std::string(kTokenMask));
  // The part after the bot's id is the secret one.
  if (auto colon = token.find(':'); colon != std::string::npos && token.size() - colon > 6)
    rules.emplace_back(token.substr(colon + 1), std::string(kTokenMask));
  return rules;
}

// Each limit is in the unit that unitLength() counts for that kind. For WeCom it is bytes, so 2048
// holds 682 three-byte Chinese characters.
std::size_t messageLimit(std::string_view kind) {
  if (kind == "telegram") return 4096;
  if (kind == "wecom") return 2048;
  if (kind == "dingtalk" || kind == "feishu") return 18000;
  if (kind == "slack") return 4000;
  return 65536;
}

std::size_t messageLength(std::string_view kind, std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len =
        std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
    // A sequence cut short at the end of the text counts with the bytes that are left, so the loop
    // neither reads past the end nor stalls.
    n += unitLength(kind, text.substr(i, len));
    i += len;
  }
  return n;
}

std::string fitPrefix(std::string_view kind, std::string_view text, std::size_t limit) {
  std::size_t n = 0, i = 0;
  while (i < text.size()) {
    std::size_t len =
        std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
    std::size_t u = unitLength(kind, text.substr(i, len));
    // Stops before the character that would pass the limit, so none is split: with limit 7 for
    // WeCom, "推流报" gives "推流", 6 bytes.
    if (n + u > limit) break;
    n += u;
    i += len;
  }
  return std::string(text.substr(0, i));
}

// Kinds never used are listed with zeros. Each counter is read on its own, so a pair may straddle
// a request being counted.
std::vector<webhookCount> webhookCounts() {
  std::vector<webhookCount> out;
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    out.push_back({std::string(kKinds[i]), gSent[i].load(), gFailed[i].load()});
  return out;
}

// Kinds outside kKinds, telegram among them, are ignored. The atomic increment lets several sender
// threads count without a lock.
void noteWebhookRequest(std::string_view kind, bool taken) {
  std::size_t k = kindIndex(kind);
  if (k < kKinds.size()) (taken ? gSent : gFailed)[k]++;
}

}  // namespace tavro::sync
