// A scripted fax manager for tests. Installed on the manager interrupt, it checks every request
// against the next step of a script written with the literal function numbers, answers with the
// step's reply fields and return value, and reports as test failures every request that differs
// from its step, every request past the end of the script, and every step left unused.
#ifndef CASFAX_TESTS_SUPPORT_SCRIPTED_MANAGER_H_
#define CASFAX_TESTS_SUPPORT_SCRIPTED_MANAGER_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "casfax_host.h"

namespace casfax::testing {

// One expected request and its reply, built as Step(0x05).Cx(0xFFFF).ReplyAx(0).ReplyBx(12).
struct Step {
  explicit Step(BYTE al) : function(al) {}

  // The request: AL and AH, and BX, CX, DX exactly (a wrapper sends 0 in every field it does not
  // set). The four further words must always arrive as 0.
  Step& Multiplex(BYTE ah) {
    multiplex = ah;
    return *this;
  }
  Step& Bx(USHORT value) {
    bx = value;
    return *this;
  }
  Step& Cx(USHORT value) {
    cx = value;
    return *this;
  }
  Step& Dx(USHORT value) {
    dx = value;
    return *this;
  }
  // DS:DX must resolve to exactly this memory (DX is then not compared), registered with this
  // length when one is given.
  Step& Area(const void* start, std::optional<std::size_t> length = std::nullopt) {
    area = start;
    area_length = length;
    return *this;
  }
  Step& Ds(USHORT segment) {
    ds = segment;
    return *this;
  }

  // The reply: each field that is set replaces the request's word; Result is what the interrupt
  // service returns.
  Step& ReplyAx(USHORT value) {
    reply_ax = value;
    return *this;
  }
  Step& ReplyBx(USHORT value) {
    reply_bx = value;
    return *this;
  }
  Step& ReplyCx(USHORT value) {
    reply_cx = value;
    return *this;
  }
  Step& ReplyDx(USHORT value) {
    reply_dx = value;
    return *this;
  }
  Step& Result(USHORT value) {
    result = value;
    return *this;
  }
  // Runs inside the call, after the checks and before the reply is stored: read a control file
  // that exists only during the call, fill a caller's buffer, and so on.
  Step& During(std::function<void(Registers&)> action) {
    during = std::move(action);
    return *this;
  }

  BYTE function;
  BYTE multiplex = 0xCB;
  USHORT bx = 0;
  USHORT cx = 0;
  USHORT dx = 0;
  const void* area = nullptr;
  std::optional<std::size_t> area_length;
  std::optional<USHORT> ds;
  std::optional<USHORT> reply_ax;
  std::optional<USHORT> reply_bx;
  std::optional<USHORT> reply_cx;
  std::optional<USHORT> reply_dx;
  USHORT result = 0;
  std::function<void(Registers&)> during;
};

class ScriptedManager {
 public:
  explicit ScriptedManager(std::vector<Step> script, USHORT vector = 0x2F);
  ~ScriptedManager();
  ScriptedManager(const ScriptedManager&) = delete;
  ScriptedManager& operator=(const ScriptedManager&) = delete;

  // Every request that arrived, as the handler received it.
  const std::vector<Registers>& requests() const { return requests_; }
  std::size_t calls() const { return requests_.size(); }

 private:
  USHORT Answer(Registers& registers);

  std::vector<Step> script_;
  std::vector<Registers> requests_;
  USHORT vector_;
  host::InterruptHandler previous_;
};

// A register block with a distinct value in every word, to show which ones a call changed.
inline Registers MarkedRegisters() {
  return Registers{.AX = 1,
                   .BX = 2,
                   .CX = 3,
                   .DX = 4,
                   .Spare = {5, 6, 7, 8},
                   .ES = 9,
                   .CS = 10,
                   .SS = 11,
                   .DS = 12};
}

}  // namespace casfax::testing

#endif  // CASFAX_TESTS_SUPPORT_SCRIPTED_MANAGER_H_
