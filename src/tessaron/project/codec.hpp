// The byte encoding of a study's parts inside a project file.
//
// A project file keeps each part of a study (a table, a fitted model, a PoD
// result, a cache entry) as one BLOB in its SQLite database. This module
// turns those parts into bytes and back: numbers are stored as their eight
// IEEE-754 bytes (little-endian), so every value, NaN and infinities
// included, comes back bit for bit; texts and sequences carry their length.
// Reading checks every length against the bytes that remain, so a damaged
// BLOB ends in a DecodeError, never in a read past the end or a huge
// allocation.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron/data/table.hpp"
#include "tessaron/pod/ahat.hpp"
#include "tessaron/pod/coverage.hpp"
#include "tessaron/pod/mean_model.hpp"
#include "tessaron/study/study_results.hpp"

namespace tessaron::project::codec {

/// Bytes that do not decode as the part they should hold.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Appends encoded values to a byte string.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void i64(std::int64_t v);
  void f64(double v);
  void str(std::string_view s);
  void doubles(const double* p, std::size_t n);
  void vec(const Eigen::VectorXd& v);
  void mat(const Eigen::MatrixXd& m);
  void names(const std::vector<std::string>& v);

  [[nodiscard]] const std::string& bytes() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

/// Reads values back in the order they were written; throws DecodeError
/// when the bytes run out or a length or tag is impossible.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : in_(bytes) {}

  std::uint8_t u8();
  bool boolean();
  std::int64_t i64();
  double f64();
  std::string str();
  /// A count of items of at least `item_size` bytes each, checked against the bytes left.
  std::size_t count(std::size_t item_size);
  void doubles(double* p, std::size_t n);
  Eigen::VectorXd vec();
  Eigen::MatrixXd mat();
  std::vector<std::string> names();

  /// Throws DecodeError unless every byte was read.
  void finish() const;

 private:
  void need(std::size_t n) const;
  std::string_view in_;
  std::size_t pos_ = 0;
};

// One encode/decode pair per part. Decoding throws DecodeError.
void encode(Writer& w, const DataTable& table);
DataTable decode_table(Reader& r);

void encode(Writer& w, const pod::ModelKey& key);
pod::ModelKey decode_model_key(Reader& r);

void encode(Writer& w, const pod::MeanModel& model);
pod::MeanModel decode_mean_model(Reader& r);

void encode(Writer& w, const pod::DistributionInfo& dist);
pod::DistributionInfo decode_distribution(Reader& r);

void encode(Writer& w, const OrderedMap<std::string, double>& map);
OrderedMap<std::string, double> decode_number_map(Reader& r);

void encode(Writer& w, const OrderedMap<pod::ModelKey, double>& scores);
OrderedMap<pod::ModelKey, double> decode_scores(Reader& r);

void encode(Writer& w, const pod::CoverageReport& report);
pod::CoverageReport decode_coverage_report(Reader& r);

void encode(Writer& w, const PodResults& results);
PodResults decode_pod_results(Reader& r);

void encode(Writer& w, const NoiseRecord& record);
NoiseRecord decode_noise_record(Reader& r);

void encode(Writer& w, const CurveRecord& record);
CurveRecord decode_curve_record(Reader& r);

void encode(Writer& w, const SpectrumRecord& record);
SpectrumRecord decode_spectrum_record(Reader& r);

void encode(Writer& w, const SpectrumKey& key);
SpectrumKey decode_spectrum_key(Reader& r);

void encode(Writer& w, const CurveKey& key);
CurveKey decode_curve_key(Reader& r);

void encode(Writer& w, const ahat::LinearPodResults& results);
ahat::LinearPodResults decode_linear_results(Reader& r);

/// One part as a byte string, and back (the whole string must be read).
template <class T>
[[nodiscard]] std::string to_bytes(const T& value) {
  Writer w;
  encode(w, value);
  return w.take();
}
template <class T, class F>
[[nodiscard]] T from_bytes(std::string_view bytes, F&& decode) {
  Reader r(bytes);
  T value = decode(r);
  r.finish();
  return value;
}

}  // namespace tessaron::project::codec
