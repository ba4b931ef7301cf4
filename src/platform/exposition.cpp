/*
 * Produces Prometheus text in two ways and answers scrapes with it. One way collects a registry
 * and lets the library serialize it; the other appends lines to a string as series arrive. That
 * second way is stateful: a family must be named before its series, and the first series writes
 * the heading.
 */
#include "platform/exposition.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <sstream>

namespace platform::exposition {

std::string serialize(const prometheus::Registry& registry,
                      std::vector<prometheus::MetricFamily> more) {
  auto families = registry.Collect();
  // Appended without merging: a family in `more` that shares a name with a registry family is
  // written as a second block.
  std::move(more.begin(), more.end(), std::back_inserter(families));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

void Text::family(std::string_view name, std::string_view help, Type type) {
  // Name and help are kept as views, so the caller's text must live until the family's last series
  // is written.
  name_ = name;
  help_ = help;
  type_ = type;
  headed_ = false;
}

void Text::series(std::string_view labels, double v) {
  // family("x", "", gauge) followed by series(2) writes "# TYPE x gauge" and "x 2"; a second
  // series adds only its own line.
  if (!headed_) {
    headed_ = true;
    if (!help_.empty()) {
      out_ += "# HELP ";
      out_ += name_;
      out_ += ' ';
      out_ += help_;
      out_ += '\n';
    }
    out_ += "# TYPE ";
    out_ += name_;
    out_ += type_ == Type::counter ? " counter\n" : " gauge\n";
  }
  out_ += name_;
  if (!labels.empty()) {
    out_ += '{';
    out_ += labels;
    out_ += '}';
  }
  out_ += ' ';
  value(out_, v);
  out_ += '\n';
}

void Text::label(std::string& to, std::string_view name, std::string_view value) {
  if (!to.empty()) to += ',';
  to += name;
  to += "=\"";
  // Copies unescaped runs whole. For a"b the quote at index 1 flushes a, adds \" and moves `from`
  // to 2; the tail append then adds b.
  std::size_t from = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\' && c != '"' && c != '\n') continue;
    to.append(value, from, i - from);
    to += '\\';
    to += c == '\n' ? 'n' : c;
    from = i + 1;
  }
  to.append(value, from);
  to += '"';
}

void Text::value(std::string& to, double v) {
  if (std::isnan(v)) {
    to += "Nan";
  } else if (std::isinf(v)) {
    to += v < 0 ? "-Inf" : "+Inf";
  } else {
    // The serializer's stream writes %.16g in the classic locale, which is
    // what to_chars writes with the general format and that precision.
    char buf[32];
    // The longest result has 23 characters (sign, 16 digits, point, e-308), so the buffer cannot
    // run out and the error code needs no check.
    auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 16).ptr;
    to.append(buf, end);
  }
}

bool readOnly(const http::Request& req) {
  return req.method() == http::bhttp::verb::get || req.method() == http::bhttp::verb::head;
}

void writeMethodNotAllowed(http::Response& res) {
  http::writeError(res, http::bhttp::status::method_not_allowed, "Method not allowed");
  res.set(http::bhttp::field::allow, "GET, HEAD");
}

void serve(const http::Request& req, http::Response& res,
           const std::function<std::string()>& render) {
  if (!readOnly(req)) return writeMethodNotAllowed(res);
  res.set(http::bhttp::field::content_type, kContentType);
  // HEAD leaves before render(), so it costs no collection of metrics.
  if (req.method() == http::bhttp::verb::head) return;
  res.body() = render();
}

}  // namespace platform::exposition
