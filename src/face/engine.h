// The on-device recognition engine, as the rest of the application sees it: setup loads it
// once and registers it when loading succeeds; commands that need it look it up and
// answer with their own message when it is absent.
//
// This version ships no recognition models and no neural-network runtime, so loading
// always fails with the reason; the application runs without the engine.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tessary::face {

struct LocalEngine {
  bool coreml = false;     // sessions on the CoreML execution provider (never on Linux)
  std::string recognizer;  // stem of the recogniser model file
};

// The folder the engine's model files are looked up in.
std::filesystem::path models_dir();

// Loads the engine; throws tessary::Error whose chain says why loading failed.
std::shared_ptr<LocalEngine> load_local_engine();

}  // namespace tessary::face
