// Answers of the naming server (instance lists and beat answers) on
// arbitrary bodies: never a crash or an escaping exception, only the
// instances or the data-loss error. The metadata of every parsed instance,
// written back as JSON (the register and beat requests do that), must read
// back to the same map, and the beat description must be one JSON object.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <map>
#include <sstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "nacos/naming_json.h"

namespace {

boost::property_tree::ptree Read(const std::string& json) {
  boost::property_tree::ptree tree;
  std::istringstream in(json);
  boost::property_tree::read_json(in, tree);
  return tree;
}

void CheckMetadataRoundTrip(const std::map<std::string, std::string>& metadata) {
  std::map<std::string, std::string> back;
  try {
    for (const auto& [key, value] : Read(rampart::nacos::MetadataJson(metadata))) back[key] = value.data();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "metadata JSON does not read back: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(back == metadata);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(rampart::fuzz::AsText(data, size));
  auto list = rampart::nacos::ParseInstanceList(body);
  if (list.has_value()) {
    for (const auto& inst : *list) {
      CheckMetadataRoundTrip(inst.metadata);
      const std::string beat = rampart::nacos::BeatJson("DEFAULT_GROUP@@" + inst.service_name, inst.ip,
                                                        inst.port, inst.cluster_name, inst.weight,
                                                        inst.metadata);
      try {
        (void)Read(beat);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "beat JSON does not read back: %s\n", e.what());
        FUZZ_CHECK(false);
      }
    }
  } else {
    FUZZ_CHECK(list.error().message().starts_with("invalid instance list from nacos: "));
  }
  auto beat = rampart::nacos::ParseBeatAnswer(body);
  if (!beat.has_value()) {
    FUZZ_CHECK(beat.error().message().starts_with("invalid beat answer from nacos: "));
  }
  return 0;
}
