// EmbeddedManager: owns the engine and keeps it on the manager interrupt for its lifetime.
#include "casfax_manager.h"

#include "casfax_host.h"
#include "managers/embedded/change_watch.h"
#include "managers/embedded/engine.h"

namespace casfax::manager {

// Destroyed in reverse order of declaration: the watch goes first, then the engine.
struct EmbeddedManager::Impl {
  explicit Impl(Options options) : engine(std::move(options)) {}
  detail::Engine engine;
  std::unique_ptr<detail::ChangeWatch> watch;  // made when a program first waits for a change
};

EmbeddedManager::EmbeddedManager(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // The handler below keeps this raw pointer. It stays valid because the engine lives inside the
  // heap-allocated Impl, whose address does not change while the manager exists.
  detail::Engine* engine = &impl_->engine;
  engine->vector = FAXINT;
  // The handler that was installed before is kept in the engine, so that the destructor can put it
  // back.
  engine->previous = host::SetInterruptVector(
      engine->vector, [engine](Registers& registers) { return engine->Interrupt(registers); });
}

// Runs before impl_ is destroyed, so the vector no longer leads to the engine by the time the
// engine goes away. The vector number is the one the constructor stored.
EmbeddedManager::~EmbeddedManager() {
  host::SetInterruptVector(impl_->engine.vector, std::move(impl_->engine.previous));
}

SHORT EmbeddedManager::Receive(std::string_view csid,
                               std::span<const std::filesystem::path> files) {
  return impl_->engine.Receive(csid, files);
}

const Options& EmbeddedManager::options() const { return impl_->engine.options(); }
const Station& EmbeddedManager::station() const { return options().station; }
const PageOptions& EmbeddedManager::page_options() const { return options().pages; }
const std::filesystem::path& EmbeddedManager::state_folder() const { return options().spool; }
// Returned as a copy: a later SetRedials does not change what a caller already holds.
Redials EmbeddedManager::redials() const { return options().redials; }

std::optional<EmbeddedManager::CallReport> EmbeddedManager::Report(SHORT handle) const {
  // Event handles are positive. Without this test the cast below would turn a negative handle into
  // a large unsigned one, -1 into 65535, and ask the engine about an event the caller never named.
  if (handle <= 0) return std::nullopt;
  const auto session = impl_->engine.Session(static_cast<USHORT>(handle));
  if (!session) return std::nullopt;
  CallReport report;
  report.completion = session->completion;
  report.completion_text = session->completion_text;
  report.bit_rate = session->bit_rate;
  report.ecm = session->ecm_used;
  report.bad_rows = session->bad_rows;
  report.pages_received = session->pages_received;
  report.call_seconds = session->duration_seconds;
  return report;
}

bool EmbeddedManager::SessionPending() { return impl_->engine.SessionPending(); }

void EmbeddedManager::SetRedials(const Redials& redials) { impl_->engine.SetRedials(redials); }

// The engine numbers events with unsigned handles while callers use signed ones, so each is
// converted on the way out; the order is the engine's.
std::vector<SHORT> EmbeddedManager::EventsWithDials() const {
  std::vector<SHORT> handles;
  for (const USHORT handle : impl_->engine.EventsWithDials()) {
    handles.push_back(static_cast<SHORT>(handle));
  }
  return handles;
}

// Like Report, gives nullopt both for a handle that is not positive and for one the engine has no
// dial record of.
std::optional<EmbeddedManager::DialRecord> EmbeddedManager::Dials(SHORT handle) const {
  if (handle <= 0) return std::nullopt;
  const auto dials = impl_->engine.Dials(static_cast<USHORT>(handle));
  if (!dials) return std::nullopt;
  return DialRecord{dials->limits, dials->dials, dials->tries, dials->first_dial,
                    dials->last_failure};
}

std::optional<LocalSeconds> EmbeddedManager::NextChange() { return impl_->engine.NextChange(); }

int EmbeddedManager::ChangeDescriptor() {
  // Made on the first call and reused afterwards, so later calls ask the same watch on the spool
  // folder for its descriptor.
  if (!impl_->watch) impl_->watch = std::make_unique<detail::ChangeWatch>(options().spool);
  return impl_->watch->descriptor();
}

void EmbeddedManager::ClearChanges() {
  // Before the first ChangeDescriptor there is no watch and so nothing to drain; clearing does not
  // create one.
  if (impl_->watch) impl_->watch->Drain();
}

std::optional<std::filesystem::path> EmbeddedManager::SubmittedFile(SHORT handle,
                                                                    unsigned number) const {
  if (handle <= 0) return std::nullopt;
  return impl_->engine.SubmittedFile(static_cast<USHORT>(handle), number);
}

std::optional<std::filesystem::path> EmbeddedManager::FaxPages(SHORT handle) const {
  if (handle <= 0) return std::nullopt;
  return impl_->engine.FaxPages(static_cast<USHORT>(handle));
}

}  // namespace casfax::manager
