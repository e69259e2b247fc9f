#include "host/renderer.h"

namespace velda::host {

ChipRenderer::ChipRenderer(Session& session) : session_(session) { session_.pc().set_sink(this); }

ChipRenderer::~ChipRenderer() { session_.pc().set_sink(nullptr); }

void ChipRenderer::opl_write(const OplEvent& event) {
  chip_.write(event.reg, event.value);
  if (tap_) tap_->opl_write(event);
}

void ChipRenderer::render(int16_t* out, size_t n) {
  VirtualPc& pc = session_.pc();
  while (n > 0) {
    pc.run_until(sample_ * VirtualPc::kPitClocksPerSample);
    uint64_t next = sample_of(pc.next_irq());
    uint64_t k = next - sample_;
    if (k > n) k = n;
    chip_.generate(out, static_cast<size_t>(k));
    out += k;
    n -= static_cast<size_t>(k);
    sample_ += k;
  }
}

}  // namespace velda::host
