// The invocation registry: the process-wide table of the interfaces that can be called
// over SOAP (with their namespaces, SOAPActions and implementing classes) and of the
// registered classes with their optional factories. Filled while the units initialise,
// read afterwards. One lock guards every registration and every lookup; an implementing
// object is made outside it (its factory may wait for the database).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "soap/invokable.h"

namespace kiv::soap {

// The namespace of the platform's own SOAP interfaces and types.
inline constexpr const char kPlatformTypesNamespace[] = "urn:kiv-platform-types";
// The publisher's target namespace when none is configured.
inline constexpr const char kPlaceholderTargetNamespace[] = "http://tempuri.org/";

// A class that cannot be registered.
KIV_DECLARE_EXCEPTION(EInvRegistryError, Exception);

using Factory = std::function<std::shared_ptr<Invokable>()>;

// A class as the registry sees it.
struct ClassInfo {
  std::string name;
  std::vector<std::string> own_interfaces;     // GUIDs the class declares itself
  std::vector<std::string> parent_interfaces;  // GUIDs its direct parent declares
  // Set for classes derived from the invokable base class: a new object can then be
  // made with the class's constructor when no factory is registered.
  Factory constructor;
};

// Optional arguments of an interface registration.
struct InterfaceOptions {
  std::string ns;
  std::string wsdl_encoding;
  std::string documentation;
  std::string external_name;
};

// One registered interface (a copy handed out by the lookups).
struct InterfaceEntry {
  const InterfaceType* type = nullptr;
  std::string name;
  std::string unit;
  std::string guid;
  std::string ns;
  std::string default_soap_action;
  std::string documentation;
  std::string implementing_class;  // empty until a class is known
};

class InvokableRegistry {
 public:
  explicit InvokableRegistry(std::string app_namespace_prefix = "")
      : app_namespace_prefix_(std::move(app_namespace_prefix)) {}

  void RegisterInterface(const InterfaceType& type, const InterfaceOptions& options = {});
  void RegisterDefaultSoapAction(const InterfaceType& type, std::string action);
  // Throws EInvRegistryError for a class that declares no interface and whose parent
  // declares none.
  void RegisterInvokableClass(const ClassInfo& cls, Factory factory = nullptr);

  // The interface named by the last segment of `path` (case-blind, first match).
  std::optional<InterfaceEntry> FindByPath(std::string_view path) const;
  // The interface whose action key equals the header value's text before "#".
  std::optional<InterfaceEntry> FindBySoapAction(std::string_view action) const;
  // The interface of this name, case-blind; the last one registered wins.
  std::optional<InterfaceEntry> FindByName(std::string_view name) const;
  std::optional<InterfaceEntry> Find(const InterfaceType& type) const;

  std::string GetNamespace(const InterfaceType& type) const;
  std::string GetActionURIOfOperation(const InterfaceType& type, std::string_view op) const;

  // All registered interfaces, in registration order.
  std::vector<InterfaceEntry> Interfaces() const;
  // Those that have an implementing class, in registration order.
  std::vector<InterfaceEntry> InterfacesWithClass() const;

  // A new object of the registered class: made by its factory, else by its constructor;
  // null when neither exists. `by_factory` tells which one made it. The factory runs outside the
  // registry's lock, so a slow one holds up only its own caller.
  std::shared_ptr<Invokable> NewObject(std::string_view class_name,
                                       bool* by_factory = nullptr) const;

 private:
  struct ClassEntry {
    ClassInfo info;
    Factory factory;
  };
  static const std::vector<std::string>& InterfaceList(const ClassInfo& cls);

  mutable std::mutex mutex_;
  std::string app_namespace_prefix_;
  std::vector<InterfaceEntry> interfaces_;
  std::vector<ClassEntry> classes_;
};

// The process-wide registry.
InvokableRegistry& InvRegistry();

// An operation's SOAPAction from an entry: the default action (first "%operationName%"
// replaced) or the namespace, "#" and the operation.
std::string ActionOfOperation(const InterfaceEntry& entry, std::string_view op);

}  // namespace kiv::soap
