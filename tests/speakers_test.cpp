// The speaker stage against its references: the filter banks against torchaudio, the network
// against PyTorch on both export forms, what the loader refuses, and the online clustering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <random>

#include <nlohmann/json.hpp>
#include <onnx/onnx_pb.h>

#include "meeting_capture/speakers.h"
#include "speakers/filter_bank.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

// Reads recorded samples, features and embeddings from JSON under kReference and compares them
// with what the code computes from the same samples. The loader tests parse a valid export from
// that folder into protobuf, change it in memory, write it to a temporary file and load that, so
// the loader meets each change as it would any file on disk. The clustering tests need neither
// files nor a network: they draw vectors from a fixed seed and feed them to SpeakerClusters in
// order, since each label depends on the turns before it.
const fs::path kReference = BREVORA_SPEAKER_REFERENCE_DIR;

// A file that is missing or is not JSON makes parse throw, which fails the calling test instead of
// leaving it with no rows to compare.
nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

// The 0.0 start values make the sums run in double although the elements are float. b must be at
// least as long as a, as its end is not checked. A vector of zeros gives 0/0, a NaN, which no
// EXPECT_GE accepts.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  const double ab = std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
  const double aa = std::inner_product(a.begin(), a.end(), a.begin(), 0.0);
  const double bb = std::inner_product(b.begin(), b.end(), b.begin(), 0.0);
  return ab / std::sqrt(aa * bb);
}

}  // namespace

TEST(FilterBanks, MatchTorchaudiosKaldiFbank) {
  double largest = 0.0;
  for (const auto& row : read_json(kReference / "fbank.json")) {
    SCOPED_TRACE(row["name"].get<std::string>());
    const auto samples = row["samples"].get<std::vector<float>>();
    const auto expected = row["features"].get<std::vector<float>>();
    const auto features = mc::detail::filter_banks(samples);
    ASSERT_EQ(mc::detail::filter_bank_frames(samples.size()), row["frames"].get<std::size_t>());
    // Must stay an ASSERT: the loop below indexes expected by the positions of features.
    ASSERT_EQ(features.size(), expected.size());
    double difference = 0.0;
    for (std::size_t i = 0; i < features.size(); ++i)
      difference = std::max(difference, std::abs(static_cast<double>(features[i]) - expected[i]));
    EXPECT_LE(difference, 1e-3);
    largest = std::max(largest, difference);
  }
  std::printf("largest difference from torchaudio: %.3g\n", largest);
}

// Random weights at the real shapes, exported with the batch norms folded into the convolutions
// (weights named by number) and with them kept as nodes.
TEST(SpeakerNetwork, EmbeddingsMatchPyTorchForBothExportForms) {
  const auto cases = read_json(kReference / "embeddings.json");
  // Both files are held to the same reference embeddings, so the two export forms must also agree
  // with each other.
  for (const char* file : {"resnet34_folded.onnx", "resnet34_bn.onnx"}) {
    SCOPED_TRACE(file);
    auto embedder = mc::load_speaker_embedder(kReference / file, 2);
    ASSERT_TRUE(embedder) << embedder.error().to_string();
    for (const auto& reference : cases) {
      const auto embedding = (*embedder)->embed(reference["samples"].get<std::vector<float>>());
      ASSERT_TRUE(embedding) << embedding.error().to_string();
      // Cosine similarity compares direction only: an embedding that is the reference times a
      // positive constant still scores 1.
      const double similarity = cosine(*embedding, reference["embedding"].get<std::vector<float>>());
      std::printf("%s, %.1f s: cosine similarity with PyTorch %.9f\n", file, reference["seconds"].get<double>(), similarity);
      EXPECT_GE(similarity, 0.9999) << reference["seconds"];
    }
  }
}

TEST(SpeakerNetwork, AudioShorterThanItsPoolingNeedsIsAnError) {
  auto embedder = mc::load_speaker_embedder(kReference / "resnet34_folded.onnx", 2);
  ASSERT_TRUE(embedder) << embedder.error().to_string();
  // At 16 kHz, 1600 samples are 0.1 s. The model has loaded by now, so the refusal has to come
  // from embed, as a returned error and not an exception.
  const auto embedding = (*embedder)->embed(std::vector<float>(1600, 0.1f));
  ASSERT_FALSE(embedding);
  EXPECT_THAT(embedding.error().to_string(), HasSubstr("too short"));
}

// What the loader does not know fails the load and names it; nothing is guessed.
namespace {

// A node appended to the graph, reading the graph's input (the features, (1, frames, 80)) unless
// told otherwise; its output is left unused, but every node is built when the model loads.
onnx::NodeProto& add_node(onnx::ModelProto& model, const std::string& op, std::vector<std::string> inputs = {}) {
  auto* node = model.mutable_graph()->add_node();
  node->set_op_type(op);
  node->set_name("crafted_" + op);
  if (inputs.empty()) inputs.push_back(model.graph().input(0).name());
  for (const auto& input : inputs) node->add_input(input);
  // The node is already in the graph when the count is taken, so a second node of the same op gets
  // a higher number and its own output name. Two nodes writing one name would be a different
  // defect from the one a case is about.
  node->add_output("crafted_" + op + "_out_" + std::to_string(model.graph().node_size()));
  return *node;
}

// ONNX stores a lone value such as Concat's axis as INT and a list such as perm or axes as INTS;
// `one` picks the first form. It then writes only the first value, so values must not be empty.
void add_ints(onnx::NodeProto& node, const std::string& name, std::vector<std::int64_t> values, bool one = false) {
  auto* attribute = node.add_attribute();
  attribute->set_name(name);
  attribute->set_type(one ? onnx::AttributeProto::INT : onnx::AttributeProto::INTS);
  if (one) attribute->set_i(values.front());
  for (const auto v : values)
    if (!one) attribute->add_ints(v);
}

// Dimensions and values are written as given, with no check that they agree, so a case can make
// them disagree. Dimensions of 2^32 by 2^32 with no values are such a case: their product, 2^64,
// wraps to 0 in 64 bits, just the count of the missing data. Empty dims make a scalar, and every
// type but INT64 has its values stored as floats.
void add_initializer(onnx::ModelProto& model, const std::string& name, std::vector<std::int64_t> dims,
                     std::vector<std::int64_t> values, int type = onnx::TensorProto::INT64) {
  auto* tensor = model.mutable_graph()->add_initializer();
  tensor->set_name(name);
  tensor->set_data_type(type);
  for (const auto d : dims) tensor->add_dims(d);
  for (const auto v : values) {
    if (type == onnx::TensorProto::INT64) tensor->add_int64_data(v);
    else tensor->add_float_data(static_cast<float>(v));
  }
}

// `model` written to `file` does not load, and the error says so naming `message`.
void expect_load_error(const onnx::ModelProto& model, const fs::path& file, const std::string& message) {
  {
    // The inner scope closes the stream, so the bytes are flushed to the file before the loader
    // opens it.
    std::ofstream out(file, std::ios::binary);
    ASSERT_TRUE(model.SerializeToOstream(&out));
  }
  const auto loaded = mc::load_speaker_embedder(file, 1);
  // An ASSERT here leaves only this helper: error() is not read from a loaded model, and the
  // caller's loop goes on to its next case.
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().to_string(), HasSubstr(message));
  EXPECT_THAT(loaded.error().to_string(), testing::StartsWith("speaker model error: "));
}

}  // namespace

// A speaker model is a file from outside (a download, an override, a command-line argument): each
// of these crafted changes to a valid export once read or wrote out of bounds, or ended the process
// in an assertion while the model loaded. Each is a load error that names what is wrong, and the
// capture goes on without labels. Runs under the sanitizer build.
TEST(SpeakerNetwork, CraftedModelsAreLoadErrors) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(onnx::ModelProto&)> change;
    const char* message;
  };
  // The features have three axes, so perm must name 0, 1 and 2 once each: {0, 1, 40} leaves the
  // range, {0, 1, 1} repeats 1 and drops 2. The ReduceMean case with {1, -2} repeats an axis less
  // openly: a negative axis counts from the back, and 3 - 2 = 1.
  const Case cases[] = {
      {"Transpose perm [0,1,40]", "resnet34_folded.onnx",
       [](auto& m) { add_ints(add_node(m, "Transpose"), "perm", {0, 1, 40}); }, "perm is no order of the axes of (1, 200, 80)"},
      {"Transpose perm [0,1,1]", "resnet34_folded.onnx",
       [](auto& m) { add_ints(add_node(m, "Transpose"), "perm", {0, 1, 1}); }, "perm is no order of the axes of (1, 200, 80)"},
      {"ReduceMean axes [40]", "resnet34_folded.onnx",
       [](auto& m) { add_ints(add_node(m, "ReduceMean"), "axes", {40}); }, "axis 40 does not fit (1, 200, 80)"},
      {"ReduceMean axes [1,1]", "resnet34_folded.onnx",
       [](auto& m) { add_ints(add_node(m, "ReduceMean"), "axes", {1, -2}); }, "an axis is named twice"},
      {"Concat axis 40", "resnet34_folded.onnx",
       [](auto& m) {
         // Joining the input to itself makes the shapes agree, which leaves the axis as the only
         // thing to refuse.
         const auto x = m.graph().input(0).name();
         add_ints(add_node(m, "Concat", {x, x}), "axis", {40}, true);
       },
       "axis 40 does not fit (1, 200, 80)"},
      {"Concat of inputs that differ off the axis", "resnet34_folded.onnx",
       [](auto& m) {
         auto& transpose = add_node(m, "Transpose");
         // This order is valid and turns (1, 200, 80) into (1, 80, 200). Joined to the input along
         // axis 0, the two then differ in axes 1 and 2, which a Concat needs equal.
         add_ints(transpose, "perm", {0, 2, 1});
         add_ints(add_node(m, "Concat", {m.graph().input(0).name(), transpose.output(0)}), "axis", {0}, true);
       },
       "(1, 200, 80) and (1, 80, 200) differ off the axis"},
      {"Flatten axis 40", "resnet34_folded.onnx",
       [](auto& m) { add_ints(add_node(m, "Flatten"), "axis", {40}, true); }, "axis 40 does not fit (1, 200, 80)"},
      {"Unsqueeze axes [40]", "resnet34_folded.onnx",
       [](auto& m) {
         // The axes arrive as a second input here, not as an attribute, so the range check has to
         // cover values read from an initializer too.
         add_initializer(m, "crafted_axes", {1}, {40});
         add_node(m, "Unsqueeze", {m.graph().input(0).name(), "crafted_axes"});
       },
       "axis 40 does not fit (1, 200, 80)"},
      {"an INT64 initializer of rank 5", "resnet34_folded.onnx",
       [](auto& m) {
         // 1 * 1 * 1 * 1 * 2 = 2 elements match the two values, so only the rank is wrong.
         add_initializer(m, "crafted_rank5", {1, 1, 1, 1, 2}, {1, 2});
         add_node(m, "Add", {m.graph().input(0).name(), "crafted_rank5"});
       },
       "crafted_rank5 has more than four dimensions"},
      {"dimensions whose product overflows", "resnet34_folded.onnx",
       [](auto& m) { add_initializer(m, "crafted_huge", {std::int64_t{1} << 32, std::int64_t{1} << 32}, {}, onnx::TensorProto::FLOAT); },
       "dimensions of more than 2147483648 elements"},
      {"an empty constant fed to a binary op", "resnet34_folded.onnx",
       [](auto& m) {
         // Shape (0) and no values agree with each other, so the tensor is consistent in itself;
         // the other operand is a scalar. Both inputs of the Add are constants, and neither
         // depends on the features.
         add_initializer(m, "crafted_empty", {0}, {});
         add_initializer(m, "crafted_one", {}, {1});
         add_node(m, "Add", {"crafted_empty", "crafted_one"});
       },
       "a constant of shape (0) holds 0 values"},
      {"a batch norm's output named like another tensor's statistics", "resnet34_bn.onnx",
       [](auto& m) {
         for (const auto& node : m.graph().node())
           if (node.op_type() == "BatchNormalization") {
             // Initializers are a list apart from the nodes, so adding one does not disturb the
             // loop over them. The first batch norm is enough.
             add_initializer(m, node.output(0) + "#shift", {1}, {0}, onnx::TensorProto::FLOAT);
             return;
           }
         // Without a batch norm the model would stay unchanged; throwing says so plainly.
         throw std::runtime_error("no batch norm");
       },
       "its output's name is taken by another tensor's statistics"},
  };
  // The process id keeps test runs side by side from writing each other's file. Within a run, each
  // case overwrites the one before.
  const fs::path changed = fs::temp_directory_path() / ("brevora-crafted-" + std::to_string(::getpid()) + ".onnx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case, as the cases start from different exports and a change must not
    // carry over to the next.
    onnx::ModelProto model;
    {
      std::ifstream in(kReference / c.file, std::ios::binary);
      ASSERT_TRUE(model.ParseFromIstream(&in));
    }
    c.change(model);
    expect_load_error(model, changed, c.message);
  }
  fs::remove(changed);
}

TEST(SpeakerNetwork, WhatTheLoaderDoesNotKnowIsAnErrorNamingIt) {
  struct Case {
    const char* name;
    std::function<void(onnx::ModelProto&)> change;
    const char* message;
  };
  // Finds the first node of that op and throws if there is none. The return type is spelled out
  // because a deduced one would drop the reference, and the changes would then edit a copy.
  const auto node_of = [](onnx::ModelProto& model, const std::string& op) -> onnx::NodeProto& {
    for (auto& node : *model.mutable_graph()->mutable_node())
      if (node.op_type() == op) return node;
    throw std::runtime_error("no " + op);
  };
  // The 10 in the last message is ONNX's number for FLOAT16.
  const Case cases[] = {
      {"an op it does not run", [&](auto& m) { node_of(m, "Relu").set_op_type("LeakyRelu"); }, "op LeakyRelu is not supported"},
      {"an attribute it does not know",
       [&](auto& m) {
         auto* attribute = node_of(m, "Conv").add_attribute();
         attribute->set_name("channels_last");
         attribute->set_type(onnx::AttributeProto::INT);
         attribute->set_i(1);
       },
       "attribute channels_last is not supported"},
      {"grouped convolutions",
       [&](auto& m) {
         // Edits the attribute the export already wrote; adding a second one named group would
         // leave two values for it.
         for (auto& attribute : *node_of(m, "Conv").mutable_attribute())
           if (attribute.name() == "group") attribute.set_i(2);
       },
       "grouped convolutions are not supported"},
      {"weights that do not fit",
       [&](auto& m) {
         for (auto& initializer : *m.mutable_graph()->mutable_initializer())
           if (initializer.dims_size() == 2) {  // the last layer's weights, one input short
             initializer.set_dims(1, initializer.dims(1) - 1);
             // The bytes are cut along with the dimension: for R rows of C floats, R * (C - 1) * 4
             // bytes stay. The tensor then agrees with itself, and the error must come from
             // multiplying it with the layer before.
             initializer.mutable_raw_data()->resize(initializer.dims(0) * initializer.dims(1) * sizeof(float));
           }
       },
       "do not multiply"},
      {"a data type it does not read",
       [&](auto& m) { m.mutable_graph()->mutable_initializer(0)->set_data_type(onnx::TensorProto::FLOAT16); },
       "data type 10 is not supported"},
  };
  onnx::ModelProto original;
  {
    std::ifstream in(kReference / "resnet34_folded.onnx", std::ios::binary);
    ASSERT_TRUE(original.ParseFromIstream(&in));
  }
  const fs::path changed = fs::temp_directory_path() / ("brevora-speaker-" + std::to_string(::getpid()) + ".onnx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = original;
    c.change(model);
    expect_load_error(model, changed, c.message);
  }
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load below.
  std::ofstream(changed, std::ios::binary) << "GGUF\x03 not an onnx file at all";
  const auto garbage = mc::load_speaker_embedder(changed, 1);
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().to_string(), HasSubstr("not an ONNX model"));
  fs::remove(changed);
  // The same path once its file is gone: a missing file must be told apart from one that is not a
  // model.
  const auto missing = mc::load_speaker_embedder(changed, 1);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), HasSubstr("cannot be opened"));
}

namespace {

// Embeddings keyed to who speaks: each voice points its own way, and a segment's embedding
// strays from it the more the shorter the segment is, as real ones do.
class ScriptedVoices {
 public:
  // Voices are drawn when first needed, with all lower numbers before them, from the same
  // generator as the noise. The result therefore depends on the order of calls: the same calls in
  // the same order give the same vectors.
  std::vector<float> embedding(int voice, double seconds) {
    std::normal_distribution<float> normal;
    while (static_cast<int>(voices_.size()) <= voice) {
      std::vector<float> v(64);
      for (auto& x : v) x = normal(random_);
      voices_.push_back(std::move(v));
    }
    // Against voice components of standard deviation 1, a 3 s turn gets noise of about 0.35 and a
    // 0.4 s one about 0.95. seconds must be above zero.
    const double spread = 0.6 / std::sqrt(seconds);
    std::vector<float> out = voices_[static_cast<std::size_t>(voice)];
    for (auto& x : out) x += static_cast<float>(spread * normal(random_));
    return out;
  }

 private:
  std::mt19937 random_{42};
  std::vector<std::vector<float>> voices_;
};

struct Turn {
  int voice;
  double seconds;
};

// Each call starts with fresh voices and empty clusters, so scenes do not affect each other. A
// label is kept as assign returned it at that turn; later turns do not revise it.
std::vector<std::size_t> labels(const std::vector<Turn>& turns) {
  ScriptedVoices voices;
  mc::SpeakerClusters clusters;
  std::vector<std::size_t> out;
  for (const auto& turn : turns) out.push_back(clusters.assign(voices.embedding(turn.voice, turn.seconds), turn.seconds));
  return out;
}

}  // namespace

TEST(SpeakerClusters, LabelTheVoicesOfAMeetingAsTheyCome) {
  struct Scene {
    const char* name;
    std::vector<Turn> turns;
    std::vector<std::size_t> expected;
  };
  std::vector<Turn> monologue;
  // Lengths cycle through 1, 2, 3 and 4 s, so the noise varies from turn to turn while the label
  // must not.
  for (int i = 0; i < 30; ++i) monologue.push_back({0, 1.0 + (i % 4)});
  // Labels count from 1 in the order voices become speakers. In the second scene voice 2 first
  // speaks at the sixth turn and becomes speaker 3.
  const Scene scenes[] = {
      {"two voices alternating", {{0, 3}, {1, 2.5}, {0, 3.5}, {1, 2}, {0, 1.6}, {1, 3}}, {1, 2, 1, 2, 1, 2}},
      {"a third voice joining late",
       {{0, 3}, {1, 3}, {0, 2}, {1, 2}, {0, 3}, {2, 3}, {0, 2}, {2, 2.5}, {1, 2}},
       {1, 2, 1, 2, 1, 3, 1, 3, 2}},
      {"one voice for the whole meeting", monologue, std::vector<std::size_t>(30, 1)},
      // "Ja." and "Genau." from a voice not heard long yet join a known speaker; once it speaks
      // at length it is a speaker of its own, and its interjections are its own from then on.
      {"short interjections",
       {{0, 3}, {1, 0.4}, {0, 3}, {1, 0.6}, {1, 2.5}, {0, 3}, {1, 0.5}, {0, 2}},
       {1, 1, 1, 1, 2, 1, 2, 1}},
  };
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.name);
    EXPECT_EQ(labels(scene.turns), scene.expected);
  }
}

TEST(SpeakerClusters, ANinthVoiceJoinsTheNearestOfEight) {
  std::vector<Turn> turns;
  for (int voice = 0; voice < 9; ++voice) turns.push_back({voice, 3});
  // The second round repeats the first: positions 0 to 7 and 9 to 16 are the eight known voices, 8
  // and 17 the ninth.
  for (int voice = 0; voice < 9; ++voice) turns.push_back({voice, 3});
  const auto given = labels(turns);
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(std::vector<std::size_t>(given.begin(), given.begin() + 8), (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The ninth voice's labels are held only to this range; which of the eight it joins is left
  // open.
  EXPECT_THAT(given, testing::Each(testing::AllOf(testing::Ge(1u), testing::Le(8u))));
  // The eight known voices keep their labels after the ninth came.
  EXPECT_EQ(std::vector<std::size_t>(given.begin() + 9, given.begin() + 17), (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}
