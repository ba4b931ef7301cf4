// The text written series by series must read exactly as the serializer's
// own text for the same family: the agent's scrape goes out through the
// one, seatcap's through the other, and one scraper reads both.

#include "platform/exposition.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using platform::exposition::Text;

// One family of one series, as the registry and the serializer write it.
std::string serialized(bool counter, const std::string& help, const prometheus::Labels& labels,
                       double value) {
  prometheus::Registry r;
  if (counter)
    prometheus::BuildCounter().Name("f_total").Help(help).Register(r).Add(labels).Increment(value);
  else
    prometheus::BuildGauge().Name("f").Help(help).Register(r).Add(labels).Set(value);
  return platform::exposition::serialize(r);
}

std::string written(bool counter, const std::string& help, const prometheus::Labels& labels,
                    double value) {
  Text t;
  t.family(counter ? "f_total" : "f", help, counter ? Text::Type::counter : Text::Type::gauge);
  std::string text;
  for (const auto& [name, v] : labels) Text::label(text, name, v);
  t.series(text, value);
  return t.take();
}

TEST(Exposition, TextReadsAsTheSerializerWritesIt) {
  const double values[] = {0,
                           -0.0,
                           1,
                           -7,
                           29.97,
                           1.01,
                           0.1,
                           1.0 / 3,
                           1700000000,
                           1e15,
                           9007199254740993.0,
                           1e16,
                           1.5e300,
                           -2.5e-7,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           std::nan(""),
                           HUGE_VAL,
                           -HUGE_VAL};
  for (double v : values)
    for (bool counter : {false, true}) {
      // A counter only goes up, from 0 (to which -0 adds nothing).
      if (counter && (std::signbit(v) || std::isnan(v))) continue;
      EXPECT_EQ(written(counter, "h", {}, v), serialized(counter, "h", {}, v)) << v;
    }

  const char* labelValues[] = {"plain",     "say \"hi\" \\ then\nnext", "直播 二", "", "\\\\\"\n\n",
                               "trailing\\"};
  for (const char* v : labelValues)
    for (const auto& help : {std::string("A family's help."), std::string()}) {
      prometheus::Labels labels{{"a", v}, {"b", "x"}};
      EXPECT_EQ(written(true, help, labels, 3), serialized(true, help, labels, 3)) << v;
    }
}

TEST(Exposition, FamilyWithoutSeriesIsLeftOut) {
  prometheus::Registry r;
  prometheus::BuildGauge().Name("never").Help("Never a series.").Register(r);
  prometheus::BuildGauge().Name("once").Help("One series.").Register(r).Add({}).Set(2);
  Text t;
  t.family("never", "Never a series.", Text::Type::gauge);
  t.family("once", "One series.", Text::Type::gauge);
  t.series(2);
  t.family("after", "Also none.", Text::Type::counter);
  EXPECT_EQ(t.take(), platform::exposition::serialize(r));
}

}  // namespace
