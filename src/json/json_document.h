// JsonDocument: one JSON value held in its own script control and read and changed through path
// expressions.
//
// The value lives in the control as a global script variable named after the document (every
// document the program makes is named "da"); each operation turns its path into a short statement
// for the control's Eval and returns what the control gives back: Text, a number or a truth value.
//
// Paths are script expressions, relative to the value ("invent", "list[2].name", "[0]", or empty
// for the whole value) or absolute, starting with the variable's name ("da.list"). They, and the
// values of the JSON forms (isJson true), are inserted into statements as they stand: they are
// script source written by the program itself, never text from outside. Outside text reaches a
// document only through Parse, which reads it as data.
//
// Plain-text values (isJson false) are escaped, so they cannot end or change their statement.
// SetValue stores each backslash of such a value as U+2400, and every operation that reads a value
// out as text turns U+2400 back into a backslash: a caller's backslash sequences come back out of
// ToJson, GetJson, GetText and GetItemText as they were written. PushItem and SetItem store plain
// values exactly as given.
//
// Operations whose result is a "statement value" return the value of their statement as a truth
// value, not a success flag: setting a member to 0 gives false although it was set, PushItem gives
// true (the array's new length). Failures are silent: a missing control or a script error gives
// false, the empty Text or 0, and leaves changed what the statement changed before it failed.
//
// Copies share one control until one of them is parsed again. A document that lets go of its
// control gives it back to the process's set of clean controls
// (platform/script/clean_control_set.h) when nothing else holds it and nothing but reading
// operations with plain member paths and Parse ran in it; Initialize takes one from there before it
// creates one, and such a control cannot be told from a new one. Writing operations, a path that is
// not a plain member path and GetEngine keep the control out of the set for good.
//
// A document is used by one thread at a time and has no lock; whoever shares one between threads
// serialises its use. Every operation initialises the calling thread's apartment while it uses
// the control and takes the initialisation back before it returns.
#pragma once

#include <cstdint>

#include "support/automation_object.h"
#include "support/text.h"

namespace kelvaro {

class JsonControlLease;

class JsonDocument {
 public:
  // Type codes of GetType.
  static constexpr std::int32_t kTypeNull = 0;  // null, undefined or missing
  static constexpr std::int32_t kTypeBoolean = 1;
  static constexpr std::int32_t kTypeNumber = 2;
  static constexpr std::int32_t kTypeObject = 4;
  static constexpr std::int32_t kTypeArray = 5;
  static constexpr std::int32_t kTypeString = 6;
  static constexpr std::int32_t kTypeOther = -1;  // anything else, or a path that fails

  // A document named "da" with a new control whose variable holds an empty object.
  JsonDocument();
  // Shares the other document's control.
  JsonDocument(const JsonDocument& other);
  virtual ~JsonDocument();
  virtual JsonDocument& operator=(const JsonDocument& other);

  // Creates the control on the calling thread, loads the script library and sets the variable to
  // an empty object. When the control cannot be created the document stays without one for good.
  virtual void Initialize();
  // Replaces the control with a new one and loads the text into the variable as JSON data; a
  // JSON string whose content is JSON is read once more. True when the variable then holds
  // something other than null or undefined. The empty text leaves it undefined; text that is not
  // JSON leaves it null.
  virtual bool Parse(const Text& text);
  virtual bool ClearValue();
  // JSON text of the whole value; the empty Text when it has none (undefined).
  virtual Text ToJson();
  // isJson true: value is JSON source, merged into a member that exists (objects member by member,
  // arrays appended to) or assigned to one that does not; the empty value counts as "{}". isJson
  // false: value is plain text, stored as a string.
  virtual bool SetValue(const Text& path = Text(), const Text& value = Text(), bool isJson = false);
  virtual bool SetJson(const Text& path = Text(), const Text& json = Text());
  // Rewrites path into an absolute expression; true when it names something other than null or
  // undefined.
  virtual bool ResolvePath(Text& path);
  virtual std::int32_t GetType(const Text& path = Text());
  // asJson true: the member's JSON text; false: its toString text.
  virtual Text GetText(const Text& path = Text(), bool asJson = false);
  // Stores the names of an object's members (none for anything else) and returns their number.
  virtual std::int32_t GetMemberNames(TextArray& names, const Text& path = Text());
  virtual std::int32_t GetCount(const Text& path = Text());
  // A new document holding a copy of the member; changing one leaves the other unchanged.
  virtual JsonDocument GetMember(const Text& path = Text());
  // Appends value to the array at path, making the member a new array first when it is not one.
  virtual bool PushItem(const Text& value = Text(), const Text& path = Text(), bool isJson = false);
  virtual JsonDocument GetItem(std::int32_t index = 0, const Text& path = Text());
  virtual Text GetItemText(std::int32_t index = 0, const Text& path = Text(), bool asJson = false);
  virtual bool SetItem(std::int32_t index = 0, const Text& path = Text(),
                       const Text& value = Text(), bool isJson = false);
  virtual bool RemoveItem(std::int32_t index = 0, const Text& path = Text());
  virtual bool DeleteMember(const Text& path = Text());
  virtual bool SetNumber(const Text& path = Text(), double number = 0);
  virtual double GetNumber(const Text& path = Text());
  virtual Text GetJson(const Text& path = Text());
  // Another holder of the control; empty when the document has none.
  virtual AutomationObject GetEngine();

  // Parse and GetMember with the new control they need taken beforehand, in a lease: a caller
  // that guards this document with a lock takes its leases before taking it. They end as the
  // plain forms do, in the leased control. As with the plain forms, a document without a control
  // stays without one (and the lease keeps its control). Otherwise Parse leaves in the lease the
  // control this document let go of, which the lease gives back or tears down when it ends, after
  // the caller's lock; GetMember leaves the lease without a control.
  bool Parse(const Text& text, JsonControlLease& lease);
  JsonDocument GetMember(const Text& path, JsonControlLease& lease);

 private:
  friend class JsonControlLease;

  // A document whose variable the next load sets: a control from the set of clean controls is
  // taken without setting its variable first.
  enum LoadFollows { kLoadFollows };
  explicit JsonDocument(LoadFollows);
  void SetUp(bool loadFollows);
  // ResolvePath's rewriting of a path that is not kept as it stands.
  void Rewrite(Text& path) const;
  // Lets go of the control: back to the set of clean controls when nothing else holds it and
  // nothing but this document's reading operations and Parse ran in it, else released.
  void LetGo();
  // The control will not go back to the set: something ran in it that a new one would not show.
  void Spoil();
  // Parse without replacing the control: loads the text into the control the document holds
  // now. Only for a document whose control is fresh from Initialize.
  bool Load(const Text& text);
  // The path, resolved (whatever the result of resolving it).
  Text Resolved(const Text& path);
  bool EvalTruth(const Text& statement);
  Text EvalText(const Text& statement);
  // JSON.stringify of the expression with every stored backslash (U+2400) restored.
  Text StoredJson(const Text& expression);
  double EvalNumber(const Text& statement);

  Text name_;
  AutomationObject engine_;
};

// A control for one Parse or GetMember, taken on the calling thread: from the set of clean
// controls, or made when the set has none, exactly as the plain forms would take or make theirs
// at that point. What the lease holds when it ends goes back to the set or is torn down.
class JsonControlLease {
 public:
  JsonControlLease();
  JsonControlLease(const JsonControlLease&) = delete;
  JsonControlLease& operator=(const JsonControlLease&) = delete;

  // The control held now (none: null), for a test to tell which one it is.
  const platform::Dispatch* HeldControl() const { return holder_.engine_.dispatch().get(); }

 private:
  friend class JsonDocument;
  // Holds the control as a document whose variable the next load sets, so that ending it gives
  // the control back as ending a document does.
  JsonDocument holder_;
};

}  // namespace kelvaro
