/*
 * Nests filters around a plain stage: each exported function hands Wrap its stage type and the one
 * filter method that applies to it.
 */
#include "rivet/filter.h"

#include <utility>

namespace rampart::rivet {
namespace {

// The last-added filter wraps first, so the first-added ends up outermost.
template <class Stage, class Apply>
Stage Wrap(const ServerFilters& filters, Stage plain, Apply apply) {
  Stage stage = std::move(plain);
  // With A added before B, B wraps the plain stage and A wraps that result, so a call runs A, B,
  // plain. Entries must not be null; an empty list returns the plain stage.
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    stage = apply(**it, std::move(stage));
  }
  return stage;
}

}  // namespace

ServeFunc WrapServe(const ServerFilters& filters, ServeFunc plain) {
  return Wrap(filters, std::move(plain),
              [](ServerFilter& f, ServeFunc next) { return f.FilterServe(std::move(next)); });
}

RequestHandlerFunc WrapRequestHandler(const ServerFilters& filters, RequestHandlerFunc plain) {
  return Wrap(filters, std::move(plain), [](ServerFilter& f, RequestHandlerFunc next) {
    return f.FilterRequestHandler(std::move(next));
  });
}

CloseFunc WrapClose(const ServerFilters& filters, CloseFunc plain) {
  return Wrap(filters, std::move(plain),
              [](ServerFilter& f, CloseFunc next) { return f.FilterClose(std::move(next)); });
}

}  // namespace rampart::rivet
