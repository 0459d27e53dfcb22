#include "platform/otel/otlp_encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/base/utf8.h"
#include "platform/otel/proto_wire.h"

namespace vorlap::otel {
namespace {

using wire::kFixed64;
using wire::kLen;
using wire::kVarint;
using wire::Tag;
using wire::VarintSize;

// Field numbers below 16 have one-byte tags, and every field here does.
size_t LenFieldSize(size_t body) { return 1 + VarintSize(body) + body; }
// A proto3 string field whose valid UTF-8 size is `n`: left out when empty.
size_t StringFieldSizeOf(size_t n) { return n == 0 ? 0 : LenFieldSize(n); }
size_t StringFieldSize(std::string_view s) { return StringFieldSizeOf(ValidUtf8Size(s)); }

// KeyValue { key = 1; AnyValue value = 2 { string_value = 1 } }, from the
// valid UTF-8 sizes of key and value; the oneof string is written even when
// empty, as it marks which value is set.
size_t KeyValueSize(size_t key, size_t value) { return StringFieldSizeOf(key) + LenFieldSize(LenFieldSize(value)); }

// The attributes' size as repeated KeyValue fields; when `texts` is given,
// each attribute's texts and their valid UTF-8 sizes are appended to it, so
// that writing need not read the set or check the texts again.
size_t AttributesSize(const AttributeSet& attrs, std::vector<AttributeText>* texts = nullptr) {
  size_t n = 0;
  for (size_t i = 0, count = attrs.size(); i < count; ++i) {
    const Attribute a = attrs[i];
    const size_t key = ValidUtf8Size(a.key);
    const size_t value = ValidUtf8Size(a.value);
    if (texts != nullptr) texts->push_back(AttributeText{a, static_cast<uint32_t>(key), static_cast<uint32_t>(value)});
    n += LenFieldSize(KeyValueSize(key, value));
  }
  return n;
}

// NumberDataPoint { start_time_unix_nano = 2; time_unix_nano = 3;
// as_double = 4 | as_int = 6; attributes = 7 }: the size without attributes.
size_t PointFixedSize(const MetricHeader& m) {
  return (m.start_time_unix_nano ? 9 : 0) + (m.time_unix_nano ? 9 : 0) + 9;
}

// A counter's Sum carries, after its points, aggregation_temporality = 2
// (CUMULATIVE) and is_monotonic = 3 (true): two bytes each.
constexpr size_t kSumTrailerSize = 4;
constexpr uint64_t kTemporalityCumulative = 2;

// Metric.gauge = 5 or Metric.sum = 7, by kind.
uint32_t DataField(const MetricHeader& m) { return m.kind == InstrumentKind::kCounter ? 7 : 5; }
size_t DataBodySize(const MetricHeader& m, size_t points) {
  return points + (m.kind == InstrumentKind::kCounter ? kSumTrailerSize : 0);
}

// Makes room for `n` more bytes at the end of `s` (left unset: every byte is
// written next) and returns where it starts. Beyond its capacity the buffer
// grows fourfold: a single large request (no size limit) is then copied
// about a third of its size on the way instead of once more, and pages set
// aside but never written cost no memory.
char* Extend(std::string& s, size_t n) {
  const size_t old = s.size();
  if (old + n > s.capacity()) s.reserve(std::max(old + n, 4 * s.capacity()));
  // The new size is returned as computed here: GCC 12's library hands the
  // operation the grown capacity instead of the size asked for.
  s.resize_and_overwrite(old + n, [size = old + n](char*, size_t) { return size; });
  return s.data() + old;
}

// Writes fields into room made beforehand: every size is known before its
// bytes are written.
class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  char* pos() const { return p_; }

  void Varint(uint64_t v) { p_ = wire::WriteVarint(p_, v); }
  void Fixed64(uint32_t field, uint64_t v) {
    *p_++ = static_cast<char>(Tag(field, kFixed64));
    wire::StoreFixed64(p_, v);
    p_ += 8;
  }
  void VarintField(uint32_t field, uint64_t v) {
    *p_++ = static_cast<char>(Tag(field, kVarint));
    Varint(v);
  }
  void LenHeader(uint32_t field, size_t body) {
    *p_++ = static_cast<char>(Tag(field, kLen));
    Varint(body);
  }
  // A string field whose valid UTF-8 size is `n` (see StringFieldSizeOf).
  void String(uint32_t field, std::string_view s, size_t n, bool always = false) {
    if (n == 0 && !always) return;
    LenHeader(field, n);
    Text(s, n);
  }
  void String(uint32_t field, std::string_view s) { String(field, s, ValidUtf8Size(s)); }
  // The attributes AttributesSize recorded in `texts`, as repeated KeyValue
  // fields.
  void Attributes(uint32_t field, std::span<const AttributeText> texts) {
    for (const AttributeText& t : texts) {
      LenHeader(field, KeyValueSize(t.key_size, t.value_size));
      String(1, t.attribute.key, t.key_size);
      LenHeader(2, LenFieldSize(t.value_size));
      String(1, t.attribute.value, t.value_size, /*always=*/true);
    }
  }

 private:
  // `s`, whose valid UTF-8 size is `n`.
  void Text(std::string_view s, size_t n) {
    if (n == s.size()) {
      std::memcpy(p_, s.data(), n);  // valid (a replacement always grows the text)
    } else {
      std::string valid;
      AppendValidUtf8(valid, s);
      std::memcpy(p_, valid.data(), n);
    }
    p_ += n;
  }

  char* p_;
};

// Sizes of the parts of a message that do not depend on how a collection is
// split into requests. InstrumentationScope { name = 1; version = 2 }, then
// the schema URL of ScopeMetrics.
size_t ScopeNameVersionSize(const InstrumentationScope& scope) {
  return StringFieldSize(scope.name) + StringFieldSize(scope.version);
}
size_t ScopeHeaderSize(const InstrumentationScope& scope) {
  return LenFieldSize(ScopeNameVersionSize(scope)) + StringFieldSize(scope.schema_url);
}

// A length prefix's tag and length: at most 1 + 5 bytes for messages below
// 4 GiB. Used to bound a request's size before its exact lengths are known.
constexpr size_t kMaxFraming = 6;

// What a request begun while the one before is still held starts with.
constexpr size_t kSmallReserve = 4096;

}  // namespace

RequestEncoder::RequestEncoder(const Resource& resource, size_t max_bytes, RequestSink each)
    : resource_(resource),
      max_bytes_(max_bytes),
      each_(std::move(each)),
      resource_size_(AttributesSize(resource.attributes)),
      head_room_(kMaxFraming + LenFieldSize(resource_size_)),
      base_(kMaxFraming + LenFieldSize(resource_size_) + StringFieldSize(resource.schema_url)),
      bytes_(base_) {}

RequestEncoder::~RequestEncoder() = default;

void RequestEncoder::BeginScope(const InstrumentationScope& scope) { scope_ = &scope; }

void RequestEncoder::CountScope() {
  // Counted once per request, written with its first metric (or by
  // AddScopeOnly).
  if (scope_counted_ == scope_) return;
  bytes_ += kMaxFraming + ScopeHeaderSize(*scope_);
  scope_counted_ = scope_;
}

void RequestEncoder::Part() {
  if (!parts_.empty() && parts_.back().scope == scope_) return;
  ClosePart();
  if (out_.empty()) {
    // The request's first bytes: room for its head, written by Flush. The
    // request never grows beyond the bound of its size (bytes_), so one
    // allocation serves it; but while the request before is still held
    // (not yet delivered), only a little is taken, and the rest once that
    // one is gone, so that its memory can serve this one (two such buffers
    // freed at once would be handed back to the system, and their pages
    // made afresh at the next export).
    full_reserve_ = std::min(max_bytes_, std::max(kMaxRequestBytes, first_reserve_));
    first_reserve_ = 0;
    out_.reserve(ready_.empty() ? full_reserve_ : std::min(full_reserve_, kSmallReserve));
    Extend(out_, head_room_);
  }
  // Room for the scope's head (tag, length, InstrumentationScope), written
  // by ClosePart once the scope's length is known.
  const size_t room = kMaxFraming + LenFieldSize(ScopeNameVersionSize(*scope_));
  Extend(out_, room);
  parts_.push_back(ScopePart{scope_, out_.size(), out_.size(), false});
}

void RequestEncoder::ClosePart() {
  if (parts_.empty() || parts_.back().closed) return;
  ScopePart& part = parts_.back();
  const InstrumentationScope& scope = *part.scope;
  const size_t schema = ValidUtf8Size(scope.schema_url);
  Writer(Extend(out_, StringFieldSizeOf(schema))).String(3, scope.schema_url, schema);  // ends the scope's message
  const size_t name_version = ScopeNameVersionSize(scope);
  const size_t scope_size = LenFieldSize(name_version) + (out_.size() - part.metrics);
  const size_t head = 1 + VarintSize(scope_size) + LenFieldSize(name_version);
  part.start = part.metrics - head;
  Writer w(out_.data() + part.start);
  w.LenHeader(2, scope_size);  // ResourceMetrics.scope_metrics
  w.LenHeader(1, name_version);
  w.String(1, scope.name);
  w.String(2, scope.version);
  part.closed = true;
  part.end = out_.size();
}

void RequestEncoder::AddScopeOnly() {
  CountScope();
  Part();
}

void RequestEncoder::CountMetric(const MetricHeader& m) {
  CountScope();
  bytes_ += kMaxFraming + header_size_ + kMaxFraming + DataBodySize(m, 0);
}

void RequestEncoder::AddMetric(const MetricHeader& m, std::span<const PointView> points) {
  name_size_ = ValidUtf8Size(m.name);
  description_size_ = ValidUtf8Size(m.description);
  unit_size_ = ValidUtf8Size(m.unit);
  header_size_ = StringFieldSizeOf(name_size_) + StringFieldSizeOf(description_size_) + StringFieldSizeOf(unit_size_);
  // Every point's encoded size, and its texts' sizes, once.
  sizes_.clear();
  texts_.clear();
  const size_t fixed = PointFixedSize(m);
  for (const PointView& p : points) {
    const auto first_text = static_cast<uint32_t>(texts_.size());
    sizes_.push_back(PointSizes{fixed + AttributesSize(*p.attributes, &texts_), first_text});
  }
  CountMetric(m);
  size_t begin = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    const size_t point = LenFieldSize(sizes_[k].size);
    if (points_ > 0 && bytes_ + point > max_bytes_) {
      // Close the request without the new point; the metric (and its scope)
      // appear in it only if some of its points went in.
      if (k > begin) WriteMetric(m, points, begin, k);
      Flush();
      CountMetric(m);
      begin = k;
    }
    bytes_ += point;
    ++points_;
  }
  WriteMetric(m, points, begin, points.size());
}

void RequestEncoder::WriteMetric(const MetricHeader& m, std::span<const PointView> points, size_t begin,
                                 size_t end) {
  size_t gauge = 0;
  for (size_t k = begin; k < end; ++k) gauge += LenFieldSize(sizes_[k].size);
  const size_t data = DataBodySize(m, gauge);
  const size_t body = header_size_ + LenFieldSize(data);
  Part();
  if (out_.capacity() < full_reserve_ && ready_.empty()) out_.reserve(full_reserve_);
  Writer w(Extend(out_, LenFieldSize(body)));
  w.LenHeader(2, body);  // ScopeMetrics.metrics
  w.String(1, m.name, name_size_);
  w.String(2, m.description, description_size_);
  w.String(3, m.unit, unit_size_);
  w.LenHeader(DataField(m), data);  // Metric.gauge or Metric.sum
  for (size_t k = begin; k < end; ++k) {
    w.LenHeader(1, sizes_[k].size);  // Gauge.data_points, Sum.data_points
    if (m.start_time_unix_nano) w.Fixed64(2, m.start_time_unix_nano);
    if (m.time_unix_nano) w.Fixed64(3, m.time_unix_nano);
    w.Fixed64(m.value_type == ValueType::kDouble ? 4 : 6, points[k].bits);
    const uint32_t first = sizes_[k].first_text;
    const uint32_t last = k + 1 < sizes_.size() ? sizes_[k + 1].first_text : static_cast<uint32_t>(texts_.size());
    w.Attributes(7, std::span<const AttributeText>(texts_).subspan(first, last - first));
  }
  if (m.kind == InstrumentKind::kCounter) {
    w.VarintField(2, kTemporalityCumulative);  // Sum.aggregation_temporality
    w.VarintField(3, 1);                       // Sum.is_monotonic
  }
  time_unix_nano_ = std::max(time_unix_nano_, m.time_unix_nano);
}

void RequestEncoder::Flush() {
  ClosePart();
  if (out_.empty()) Extend(out_, head_room_);  // a request without scopes
  // The scopes close up behind the request's head, which is at most as
  // long as the room kept for it: every move goes towards the front.
  const size_t schema = ValidUtf8Size(resource_.schema_url);
  size_t rm_size = LenFieldSize(resource_size_) + StringFieldSizeOf(schema);
  for (const ScopePart& part : parts_) rm_size += part.end - part.start;
  const size_t head = 1 + VarintSize(rm_size) + LenFieldSize(resource_size_);
  size_t at = head;
  for (const ScopePart& part : parts_) {
    std::memmove(out_.data() + at, out_.data() + part.start, part.end - part.start);
    at += part.end - part.start;
  }
  out_.resize(at);
  Writer w(out_.data());
  w.LenHeader(1, rm_size);         // ExportMetricsServiceRequest.resource_metrics
  w.LenHeader(1, resource_size_);  // ResourceMetrics.resource
  std::vector<AttributeText> texts;
  (void)AttributesSize(resource_.attributes, &texts);
  w.Attributes(1, texts);
  Writer(Extend(out_, StringFieldSizeOf(schema))).String(3, resource_.schema_url, schema);

  EncodedRequest& request = ready_.emplace_back();
  request.bytes = std::move(out_);
  request.points = points_;
  request.time_unix_nano = time_unix_nano_;
  out_ = std::string();
  ++requests_;
  parts_.clear();
  bytes_ = base_;
  points_ = 0;
  time_unix_nano_ = 0;
  scope_counted_ = nullptr;
}

void RequestEncoder::Deliver() {
  while (!ready_.empty()) {
    EncodedRequest request = std::move(ready_.front());
    ready_.pop_front();
    each_(request);
  }
}

void RequestEncoder::Finish() {
  if (!parts_.empty() || requests_ == 0) Flush();
  Deliver();
}

void RequestEncoder::ReserveFirst(size_t bytes) { first_reserve_ = bytes; }

namespace {

// The bound the encoder keeps of a request holding all of `metrics` (at
// least its encoded size).
size_t SingleRequestBound(const ResourceMetrics& metrics) {
  size_t n = kMaxFraming + LenFieldSize(AttributesSize(metrics.resource.attributes)) +
             StringFieldSize(metrics.resource.schema_url);
  for (const ScopeMetrics& sm : metrics.scope_metrics) {
    n += kMaxFraming + ScopeHeaderSize(sm.scope);
    for (const MetricData& m : sm.metrics) {
      const MetricHeader h{m.name, m.description, m.unit, m.kind, m.value_type, m.start_time_unix_nano,
                           m.time_unix_nano};
      n += 2 * kMaxFraming + StringFieldSize(m.name) + StringFieldSize(m.description) + StringFieldSize(m.unit) +
           DataBodySize(h, 0);
      for (const NumberPoint& p : m.points) n += LenFieldSize(PointFixedSize(h) + AttributesSize(p.attributes));
    }
  }
  return n;
}

}  // namespace

void EncodeExportRequests(const ResourceMetrics& metrics, size_t max_bytes, const RequestSink& each) {
  RequestEncoder encoder(metrics.resource, max_bytes, each);
  // Without a practical limit the collection is one request: sized first,
  // it is written without growing.
  if (max_bytes > kMaxRequestBytes) encoder.ReserveFirst(SingleRequestBound(metrics));
  std::vector<PointView> points;
  for (const ScopeMetrics& sm : metrics.scope_metrics) {
    encoder.BeginScope(sm.scope);
    if (sm.metrics.empty()) encoder.AddScopeOnly();
    for (const MetricData& m : sm.metrics) {
      points.clear();
      for (const NumberPoint& p : m.points) {
        points.push_back(PointView{&p.attributes, m.value_type == ValueType::kDouble
                                                      ? std::bit_cast<uint64_t>(p.as_double)
                                                      : static_cast<uint64_t>(p.as_int)});
      }
      encoder.AddMetric(MetricHeader{m.name, m.description, m.unit, m.kind, m.value_type, m.start_time_unix_nano,
                                     m.time_unix_nano},
                        points);
      encoder.Deliver();
    }
  }
  encoder.Finish();
}

std::vector<EncodedRequest> EncodeExportRequests(const ResourceMetrics& metrics, size_t max_bytes) {
  std::vector<EncodedRequest> requests;
  EncodeExportRequests(metrics, max_bytes, [&](EncodedRequest& r) { requests.push_back(std::move(r)); });
  return requests;
}

void EncodeExportRequest(const ResourceMetrics& metrics, std::string* out) {
  EncodeExportRequests(metrics, static_cast<size_t>(-1), [&](EncodedRequest& r) { *out = std::move(r.bytes); });
}

}  // namespace vorlap::otel

namespace vorlap::otel {
namespace {

uint64_t LoadFixed64(const char* p) { return wire::LoadFixed(p, 8); }
using wire::StoreFixed64;

uint64_t Shifted(uint64_t t, int64_t delta) {
  if (delta < 0 && t < static_cast<uint64_t>(-delta)) return 0;
  return t + static_cast<uint64_t>(delta);
}

// The path to a number data point: request.resource_metrics (1) ->
// scope_metrics (2) -> metrics (2) -> gauge (5) | sum (7) -> data_points (1).
bool OnPointPath(int depth, uint32_t field) {
  return (depth == 0 && field == 1) || (depth == 1 && field == 2) || (depth == 2 && field == 2) ||
         (depth == 3 && (field == 5 || field == 7)) || (depth == 4 && field == 1);
}

// `data` is the request's own (writable) bytes; `begin`..`end` a message in it.
bool ShiftLevel(char* data, const char* begin, const char* end, int depth, int64_t delta) {
  wire::Reader r(begin, end);
  while (!r.done()) {
    wire::Field f;
    if (!r.Next(&f)) return false;
    if (f.type != wire::kLen || !OnPointPath(depth, f.number)) continue;
    if (depth == 4) {
      // A data point: shift its two times in place.
      wire::Reader point(f.body, f.body_end);
      const char* start = nullptr;
      const char* time = nullptr;
      while (!point.done()) {
        wire::Field g;
        if (!point.Next(&g)) return false;
        if (g.type == wire::kFixed64 && g.number == 2) start = g.body;
        if (g.type == wire::kFixed64 && g.number == 3) time = g.body;
      }
      if (time != nullptr) {
        char* t = data + (time - data);
        const uint64_t new_time = Shifted(LoadFixed64(t), delta);
        StoreFixed64(t, new_time);
        if (start != nullptr) {
          char* s = data + (start - data);
          StoreFixed64(s, std::min(Shifted(LoadFixed64(s), delta), new_time));
        }
      }
      continue;
    }
    if (!ShiftLevel(data, f.body, f.body_end, depth + 1, delta)) return false;
  }
  return true;
}

// One level of the point path as the splitter sees it: the message's fields
// other than the child on the path (its header), and which field the
// children are.
struct Level {
  std::string header;
  uint32_t child_field = 0;
  uint64_t id = 0;  // which message this is (new for each one met)
};

// Writes `pieces` of a message: each piece is the header followed by the
// children given.
class PieceWriter {
 public:
  PieceWriter(size_t max_bytes, const RequestSink& each) : max_bytes_(max_bytes), each_(each) {}

  // Adds one data point (its whole field) under the levels `path` (request
  // level excluded: resource, scope, metric, data). Starts a new piece when
  // this one would grow beyond the limit.
  void Add(const Level* path, std::string_view point, uint64_t time) {
    const size_t cost = point.size() + (SameGroup(path) ? 0 : GroupCost(path));
    if (points_ > 0 && size_ + cost > max_bytes_) Flush();
    if (!SameGroup(path)) {
      for (int i = 0; i < 4; ++i) group_[i] = path[i].id;
      groups_.push_back(Group{{path[0].header, path[1].header, path[2].header, path[3].header},
                              {path[0].child_field, path[1].child_field, path[2].child_field, path[3].child_field},
                              {}});
      size_ += GroupCost(path);
    }
    groups_.back().points.emplace_back(point);
    size_ += point.size();
    ++points_;
    time_ = std::max(time_, time);
  }

  void Flush() {
    if (points_ == 0) return;
    EncodedRequest out;
    for (const Group& g : groups_) {
      std::string data = g.headers[3];
      for (const std::string& p : g.points) data.append(p);
      std::string metric = g.headers[2];
      wire::AppendLenField(metric, g.fields[2], data);
      std::string scope = g.headers[1];
      wire::AppendLenField(scope, g.fields[1], metric);
      std::string resource = g.headers[0];
      wire::AppendLenField(resource, g.fields[0], scope);
      wire::AppendLenField(out.bytes, 1, resource);
    }
    out.points = static_cast<uint32_t>(points_);
    out.time_unix_nano = time_;
    groups_.clear();
    for (auto& g : group_) g = 0;
    size_ = 0;
    points_ = 0;
    time_ = 0;
    each_(out);
  }

 private:
  struct Group {
    std::string headers[4];
    uint32_t fields[4];
    std::vector<std::string> points;
  };
  bool SameGroup(const Level* path) const {
    for (int i = 0; i < 4; ++i) {
      if (group_[i] != path[i].id) return false;
    }
    return true;
  }
  // A new group's headers plus the framing of its four nested fields.
  static size_t GroupCost(const Level* path) {
    size_t n = 0;
    for (int i = 0; i < 4; ++i) n += path[i].header.size() + 6;
    return n;
  }

  const size_t max_bytes_;
  const RequestSink& each_;
  std::vector<Group> groups_;
  uint64_t group_[4] = {0, 0, 0, 0};  // the ids of the last group's levels
  size_t size_ = 0;
  size_t points_ = 0;
  uint64_t time_ = 0;
};

// Walks the point path below `depth`, collecting each level's header.
// `path[depth - 1]` is filled for depth >= 1.
bool SplitLevel(std::string_view message, int depth, Level* path, uint64_t* ids, PieceWriter& out) {
  if (depth == 4) {
    // Data points' container (gauge or sum): its other fields (temporality,
    // monotonic) are its header.
    Level& level = path[3];
    level.header.clear();
    wire::Reader r(message);
    while (!r.done()) {
      wire::Field f;
      if (!r.Next(&f)) return false;
      if (!(f.type == wire::kLen && f.number == 1)) level.header.append(f.bytes());
    }
    level.child_field = 0;
    level.id = ++*ids;
    wire::Reader points(message);
    while (!points.done()) {
      wire::Field f;
      if (!points.Next(&f)) return false;
      if (f.type != wire::kLen || f.number != 1) continue;
      uint64_t time = 0;
      wire::Reader point(f.body, f.body_end);
      while (!point.done()) {
        wire::Field g;
        if (!point.Next(&g)) return false;
        if (g.type == wire::kFixed64 && g.number == 3) time = LoadFixed64(g.body);
      }
      out.Add(path, f.bytes(), time);
    }
    return true;
  }
  // Header first (every field not on the path), then each child in order.
  std::string header;
  wire::Reader r(message);
  while (!r.done()) {
    wire::Field f;
    if (!r.Next(&f)) return false;
    if (!(f.type == wire::kLen && OnPointPath(depth, f.number))) header.append(f.bytes());
  }
  wire::Reader children(message);
  while (!children.done()) {
    wire::Field f;
    if (!children.Next(&f)) return false;
    if (f.type != wire::kLen || !OnPointPath(depth, f.number)) continue;
    if (depth >= 1) {
      path[depth - 1].header = header;
      path[depth - 1].child_field = f.number;
      path[depth - 1].id = ++*ids;
    }
    if (!SplitLevel(f.payload(), depth + 1, path, ids, out)) return false;
  }
  return true;
}

}  // namespace

bool ShiftPointTimes(std::string& request, int64_t delta_ns) {
  if (delta_ns == 0 || request.empty()) return true;
  return ShiftLevel(request.data(), request.data(), request.data() + request.size(), 0, delta_ns);
}

bool SplitExportRequest(std::string_view request, size_t max_bytes, const RequestSink& each) {
  Level path[4];
  uint64_t ids = 0;
  PieceWriter out(max_bytes, each);
  if (!SplitLevel(request, 0, path, &ids, out)) return false;
  out.Flush();
  return true;
}

}  // namespace vorlap::otel
