// EmbeddedManager: owns the engine and keeps it on the manager interrupt for its lifetime.
#include "casfax_manager.h"

#include "casfax_host.h"
#include "manager/engine.h"

namespace casfax::manager {

// Hands interrupt calls to an engine held behind a pointer: the constructor installs a handler and
// keeps what the host returned, the destructor installs that again, and the other methods forward
// to the engine.
struct EmbeddedManager::Impl {
  explicit Impl(Options options) : engine(std::move(options)) {}
  detail::Engine engine;
};

EmbeddedManager::EmbeddedManager(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  detail::Engine* engine = &impl_->engine;
  engine->vector = FAXINT;
  // The handler captures the engine's address, so the Impl must stay where it is until the
  // destructor runs.
  engine->previous = host::SetInterruptVector(
      engine->vector, [engine](Registers& registers) { return engine->Interrupt(registers); });
}

EmbeddedManager::~EmbeddedManager() {
  host::SetInterruptVector(impl_->engine.vector, std::move(impl_->engine.previous));
}

SHORT EmbeddedManager::Receive(std::string_view csid,
                               std::span<const std::filesystem::path> files) {
  return impl_->engine.Receive(csid, files);
}

const Options& EmbeddedManager::options() const { return impl_->engine.options(); }

}  // namespace casfax::manager
