#pragma once

// The root of the product's abstract interfaces: a virtual destructor through a virtual base,
// so interfaces can be combined without duplicating it.
namespace Ostro {

class InterfaceDummyBase {
 public:
  virtual ~InterfaceDummyBase() = default;
};

template <class Self, class Base = InterfaceDummyBase>
class Interface : public virtual Base {
 public:
  ~Interface() override = default;
};

}  // namespace Ostro
