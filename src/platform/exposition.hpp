#pragma once
// Serving Prometheus metrics from our own HTTP server, for both daemons.

#include "platform/http_server.hpp"

// Complete, not declared ahead: the default argument below builds a vector
// of it, which clang checks where the declaration stands.
#include <prometheus/metric_family.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace platform::exposition {

/// The content type of the text exposition format 0.0.4.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

/// The registry's families, then `more`, in the text exposition format.
std::string serialize(const prometheus::Registry& registry,
                      std::vector<prometheus::MetricFamily> more = {});

/// The exposition text written straight into one string, in the same form
/// as `serialize` writes it, for a scrape that has thousands of series: no
/// family or series objects are built first, and a family's HELP and TYPE
/// lines are written with its first series, so a family with none is left
/// out as the registry leaves it out.
class Text {
 public:
  enum class Type { counter, gauge };

  explicit Text(std::size_t reserve = 0) { out_.reserve(reserve); }

  /// The family that the next series belong to.
  void family(std::string_view name, std::string_view help, Type type);
  /// One series of the current family; `labels` as `label` writes them,
  /// empty for none.
  void series(std::string_view labels, double value);
  /// The same series without labels.
  void series(double value) { series({}, value); }

  /// Appends `name="value"` to a label text, the value escaped, with the
  /// comma before it when the text holds a label already. Names are written
  /// as given, so a series' labels go in by name as the registry sorts them.
  static void label(std::string& to, std::string_view name, std::string_view value);

  /// A value as the serializer writes one: 16 significant digits, Nan,
  /// +Inf and -Inf.
  static void value(std::string& to, double v);

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string_view name_;
  std::string_view help_;
  Type type_ = Type::gauge;
  bool headed_ = true;
};

/// GET and HEAD read a page or the metrics; true for those.
bool readOnly(const http::Request& req);

/// 405 "Method not allowed" with "Allow: GET, HEAD".
void writeMethodNotAllowed(http::Response& res);

/// Answers a scrape: GET gets `render()` in the exposition content type,
/// HEAD the same headers without rendering, any other method 405.
void serve(const http::Request& req, http::Response& res,
           const std::function<std::string()>& render);

}  // namespace platform::exposition
