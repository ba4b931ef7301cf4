// A destination's error reply cut down for a log line: a 25 MB body that is
// the bot token 400,000 times over (a proxy's 502 that echoed the request),
// and a robot's reply echoing its address, each masked and cut to what a
// line keeps. Prints the median and the worst of the runs against the 1 ms
// goal: the cost follows what is kept, never the body's size.

#include "config/config.hpp"
#include "sync/alert/webhook.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <class Fn>
std::vector<double> timed(int runs, Fn&& fn) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void print(const char* what, const std::vector<double>& t) {
  std::printf("%-44s median %8.4f ms, worst %8.4f ms (goal < 1 ms: %s)\n", what, t[t.size() / 2],
              t.back(), t.back() < 1 ? "MET" : "NOT MET");
}

}  // namespace

int main() {
  using namespace tavro::sync;
  const std::string token = "123456789:AAH-abcdefghijklmnopqrstuvwxyz0123456";
  std::string flood;
  flood.reserve(25u << 20);
  while (flood.size() < (25u << 20)) flood += token;
  auto tgRules = telegramMaskRules(token);
  std::size_t kept = 0;
  print("25 MB of the token, Telegram's rules",
        timed(50, [&] { kept += maskedExcerpt(flood, tgRules).size(); }));

  tavro::config::alertWebhook hook{
      "https://oapi.dingtalk.com/robot/send?access_token=0123456789abcdef0123456789abcdef",
      "dingtalk", "SEC0123456789abcdef"};
  std::string sent =
      hook.Url + "&timestamp=1700000000000&sign=abcdefghijklmnopqrstuvwxyz%2B0123456789%3D";
  std::string echo;
  while (echo.size() < (25u << 20)) echo += "Cannot POST " + sent.substr(25) + "\n";
  print("25 MB echoing a DingTalk address",
        timed(50, [&] { kept += maskedExcerpt(echo, webhookMaskRules(hook, sent)).size(); }));
  return kept == 0;
}
