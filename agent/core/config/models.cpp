/*
 * Turns one model into a JSON object, filling the effort array first.
 */
#include "agent/core/config/models.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace vantle::core {

boost::json::value toJSON(const ModelInfo& m) {
  boost::json::array efforts;
  for (const std::string& e : m.efforts) efforts.emplace_back(e);
  // Boost.JSON objects keep insertion order, so the order here is the order written.
  return boost::json::object{
      {"id", m.id},
      {"modelId", m.modelId},
      {"name", m.name},
      {"context", m.context},
      {"efforts", std::move(efforts)},
  };
}

}  // namespace vantle::core
