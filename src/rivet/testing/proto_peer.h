// Test-only: libprotobuf as an independent peer. Compiles proto/*.proto with
// protoc into a descriptor set at run time (no generated code) and makes
// dynamic messages of their types.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "testing/shell.h"

namespace rampart::rivet::testing {

class ProtoPeer {
 public:
  ProtoPeer() {
    google::protobuf::SetLogHandler(nullptr);  // it logs every rejected input
    const std::string dir = ::rampart::testing::SourcePath("proto");
    const std::string out = "/tmp/rivet_proto_peer_" + std::to_string(::getpid()) + ".desc";
    const std::string cmd = "protoc -I" + dir + " --descriptor_set_out=" + out + " header.proto pb.proto";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("protoc failed: " + cmd);
    std::ifstream f(out, std::ios::binary);
    std::stringstream bytes;
    bytes << f.rdbuf();
    std::remove(out.c_str());
    google::protobuf::FileDescriptorSet set;
    if (!set.ParseFromString(bytes.str())) throw std::runtime_error("bad descriptor set");
    for (const auto& file : set.file()) {
      if (pool_.BuildFile(file) == nullptr) throw std::runtime_error("cannot build " + file.name());
    }
  }
  // A new empty message of the type `name` ("proto.Header").
  std::unique_ptr<google::protobuf::Message> New(const std::string& name) {
    const google::protobuf::Descriptor* d = pool_.FindMessageTypeByName(name);
    if (d == nullptr) throw std::runtime_error("no type " + name);
    return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(d)->New());
  }
  // Serialization with map entries sorted by key (ours are in key order too).
  static std::string Deterministic(const google::protobuf::Message& m) {
    std::string out;
    {
      google::protobuf::io::StringOutputStream s(&out);
      google::protobuf::io::CodedOutputStream c(&s);
      c.SetSerializationDeterministic(true);
      m.SerializeToCodedStream(&c);
    }
    return out;
  }

 private:
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_;
};

}  // namespace rampart::rivet::testing
