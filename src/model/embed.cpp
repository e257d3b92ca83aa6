// The model file that travels inside the executable. The assembler copies
// the file named by the build (VORN_MODEL_FILE) into read-only data, so the
// bytes are exactly the file's, whatever its size.
#include <spanstream>

#include "model/cnn.h"
#include "model/model.h"

#ifndef VORN_MODEL_FILE
#error "VORN_MODEL_FILE must name the model file to embed"
#endif

asm(".section .rodata\n"
    ".balign 16\n"
    ".globl vorn_embedded_model\n"
    ".hidden vorn_embedded_model\n"
    "vorn_embedded_model:\n"
    ".incbin \"" VORN_MODEL_FILE
    "\"\n"
    ".globl vorn_embedded_model_end\n"
    ".hidden vorn_embedded_model_end\n"
    "vorn_embedded_model_end:\n"
    ".previous\n");

extern "C" const char vorn_embedded_model[];
extern "C" const char vorn_embedded_model_end[];

namespace vorn::model {

Result<std::unique_ptr<const Model>> loadEmbedded() {
  std::ispanstream in(std::span<const char>(vorn_embedded_model, vorn_embedded_model_end));
  Result<CNN> m = LoadCNN(in);
  if (!m) return std::unexpected(m.error());
  return std::make_unique<const CNN>(std::move(*m));
}

}  // namespace vorn::model
