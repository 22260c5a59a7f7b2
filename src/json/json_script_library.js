// The script library every JSON document loads into its script control.
//
// It gives the document's statements a few helpers of our own (get__count, get__name_All,
// get__extend, get__parse) and, for script engines that have none, a JSON object with stringify
// and parse. It is added once, as global program code, to each new control; everything below
// that is not a global function lives inside the one function that runs at the end.
//
// Keep this file plain ASCII: characters outside it are written as \u escapes.

// The length of an array; 0 for anything else.
function get__count(c) {
  var obj = Object.prototype.toString.call(c);
  if (obj == '[object Array]') {
    return c.length;
  } else {
    return 0;
  }
}

// The names of an object's enumerable members (inherited ones too) whose values are not
// functions, in for-in order, joined by CR LF; the empty string for anything but an object.
function get__name_All(a) {
  var obj = Object.prototype.toString.call(a);
  if (obj == '[object Object]') {
    var ary = new Array();
    for (var key in a) {
      if (typeof a[key] !== 'function') {
        ary.push(key);
      }
    }
    return ary.join('\r\n');
  } else {
    return '';
  }
}

// Merges source into target in place and returns target.
//
// An array target gets the source's items appended. Any other target is walked over the names a
// for-in loop visits in source: a member the target lacks, or holds as a string, boolean, number
// or null, takes the source's member; a member holding an object (or array) is merged into
// recursively; a member holding a function is left alone (this is what keeps the enumerable
// toJSONString and parseJSON below out of every merge).
function get__extend(target, source) {
  if (Object.prototype.toString.call(target) == '[object Array]') {
    // A source without a numeric length (null and undefined included) appends nothing. The count
    // is taken first, so an array merged with itself doubles instead of growing without end.
    var count = source == null ? 0 : source.length;
    for (var i = 0; i < count; i++) {
      target.push(source[i]);
    }
    return target;
  }
  for (var k in source) {
    var t = typeof target[k];
    if (t == 'string' || t == 'boolean' || t == 'undefined' || t == 'number') {
      target[k] = source[k];
    } else if (t == 'object') {
      if (target[k] === null) {
        target[k] = source[k];
      } else {
        target[k] = get__extend(target[k], source[k]);
      }
    }
  }
  return target;
}

// Loads a JSON text into the global variable called name. The text arrives as a string value and
// is read by JSON.parse, never run as code; when what it denotes is itself a string, that
// string's content is read once more. The empty text leaves the variable undefined. When a
// reading fails the error propagates and the variable keeps what it held before (the caller sets
// it to null first). Returns whether the variable now holds something other than null or
// undefined.
function get__parse(name, text) {
  var global = (function () {
    return this;
  })();
  if (text === '') {
    global[name] = undefined;
    return false;
  }
  var value = JSON.parse(text);
  if (typeof value === 'string') {
    value = JSON.parse(value);
  }
  global[name] = value;
  return value != null;
}

// ---- JSON for engines without one ----
// Whatever the engine already has (JSON, JSON.stringify, JSON.parse, Date.prototype.toJSON)
// stays in place; only the missing pieces are defined.

if (typeof JSON !== 'object') {
  JSON = {};
}

(function () {
  'use strict';

  var hasOwn = Object.prototype.hasOwnProperty;
  var classOf = Object.prototype.toString;

  function twoDigits(n) {
    return n < 10 ? '0' + n : String(n);
  }

  function hex4(code) {
    var digits = code.toString(16);
    while (digits.length < 4) {
      digits = '0' + digits;
    }
    return '\\u' + digits;
  }

  if (typeof Date.prototype.toJSON !== 'function') {
    // UTC, to the second: 2015-09-15T04:34:56Z. A date that is not a valid time gives null.
    Date.prototype.toJSON = function (key) {
      if (!isFinite(this.valueOf())) {
        return null;
      }
      return this.getUTCFullYear() + '-' + twoDigits(this.getUTCMonth() + 1) + '-' +
          twoDigits(this.getUTCDate()) + 'T' + twoDigits(this.getUTCHours()) + ':' +
          twoDigits(this.getUTCMinutes()) + ':' + twoDigits(this.getUTCSeconds()) + 'Z';
    };
    // Boxed strings, numbers and booleans are written as the value they box.
    var unbox = function (key) {
      return this.valueOf();
    };
    String.prototype.toJSON = unbox;
    Number.prototype.toJSON = unbox;
    Boolean.prototype.toJSON = unbox;
  }

  // Characters that a quoted string never holds as they are: the backslash, the double quote,
  // the control characters and the invisible or line-breaking ones that some engines mishandle
  // inside string literals. The short forms come first; the rest become \u escapes.
  var escapable =
      /[\\"\u0000-\u001f\u007f-\u009f\u00ad\u0600-\u0604\u070f\u17b4\u17b5\u200c-\u200f\u2028-\u202f\u2060-\u206f\ufeff\ufff0-\uffff]/g;
  var shortEscapes = {
    '\b': '\\b',
    '\t': '\\t',
    '\n': '\\n',
    '\f': '\\f',
    '\r': '\\r',
    '"': '\\"',
    '\\': '\\\\'
  };

  function quote(text) {
    return '"' + text.replace(escapable, function (c) {
      var replacement = shortEscapes[c];
      return typeof replacement === 'string' ? replacement : hex4(c.charCodeAt(0));
    }) + '"';
  }

  // The state of one JSON.stringify call.
  function Writer(replacer, indent) {
    this.replacerFunction = typeof replacer === 'function' ? replacer : null;
    this.replacerNames = replacer && typeof replacer === 'object' ? replacer : null;
    this.indent = indent;
  }

  // The JSON text of holder[name], or undefined when that value has no JSON form. margin is the
  // indentation of the line the value starts on.
  Writer.prototype.write = function (holder, name, margin) {
    var value = holder[name];
    if (value && typeof value === 'object' && typeof value.toJSON === 'function') {
      value = value.toJSON(name);
    }
    if (this.replacerFunction) {
      value = this.replacerFunction.call(holder, name, value);
    }
    switch (typeof value) {
      case 'string':
        return quote(value);
      case 'number':
        return isFinite(value) ? String(value) : 'null';
      case 'boolean':
        return String(value);
      case 'object':
        if (value === null) {
          return 'null';
        }
        return classOf.call(value) === '[object Array]' ? this.writeArray(value, margin) :
                                                          this.writeObject(value, margin);
      default:
        // undefined and functions have no JSON form.
        return undefined;
    }
  };

  // Joins the written parts of an array or object between its brackets, one part a line when
  // there is an indent.
  Writer.prototype.enclose = function (open, parts, close, margin) {
    if (parts.length === 0) {
      return open + close;
    }
    if (!this.indent) {
      return open + parts.join(',') + close;
    }
    var inner = margin + this.indent;
    return open + '\n' + inner + parts.join(',\n' + inner) + '\n' + margin + close;
  };

  Writer.prototype.writeArray = function (array, margin) {
    var parts = [];
    var inner = margin + this.indent;
    for (var i = 0; i < array.length; i++) {
      // Names are strings, for arrays too: toJSON and the replacer see "0", not 0.
      var item = this.write(array, String(i), inner);
      parts.push(item === undefined ? 'null' : item);
    }
    return this.enclose('[', parts, ']', margin);
  };

  Writer.prototype.writeObject = function (object, margin) {
    var parts = [];
    var inner = margin + this.indent;
    var separator = this.indent ? ': ' : ':';
    var self = this;
    var add = function (key) {
      var member = self.write(object, key, inner);
      if (member !== undefined) {
        parts.push(quote(key) + separator + member);
      }
    };
    if (this.replacerNames) {
      for (var i = 0; i < this.replacerNames.length; i++) {
        if (typeof this.replacerNames[i] === 'string') {
          add(this.replacerNames[i]);
        }
      }
    } else {
      for (var key in object) {
        if (hasOwn.call(object, key)) {
          add(key);
        }
      }
    }
    return this.enclose('{', parts, '}', margin);
  };

  if (typeof JSON.stringify !== 'function') {
    JSON.stringify = function (value, replacer, space) {
      var indent = '';
      if (typeof space === 'number') {
        for (var i = 0; i < space; i++) {
          indent += ' ';
        }
      } else if (typeof space === 'string') {
        indent = space;
      }
      if (replacer && typeof replacer !== 'function' &&
          (typeof replacer !== 'object' || typeof replacer.length !== 'number')) {
        throw new Error('JSON.stringify');
      }
      return new Writer(replacer, indent).write({'': value}, '', '');
    };
  }

  if (typeof JSON.parse !== 'function') {
    // Characters that would end or change a string literal, or hide in the text: written as \u
    // escapes before the text is checked and read.
    var hidden =
        /[\u0000\u00ad\u0600-\u0604\u070f\u17b4\u17b5\u200c-\u200f\u2028-\u202f\u2060-\u206f\ufeff\ufff0-\uffff]/g;
    // The checks run on a copy of the text. Escape sequences become '@'; then every complete
    // token (a string without a raw backslash, quote or line break, a literal name, a number)
    // becomes ']'; then opening brackets are removed where an array may begin. JSON text leaves
    // only brackets, braces, commas, colons and white space behind; anything that could call,
    // assign or name something leaves other characters.
    var escapeSequence = /\\(?:["\\\/bfnrt]|u[0-9a-fA-F]{4})/g;
    var token = /"[^"\\\n\r]*"|true|false|null|-?\d+(?:\.\d*)?(?:[eE][+\-]?\d+)?/g;
    var arrayOpening = /(?:^|:|,)(?:\s*\[)+/g;
    var onlyStructure = /^[\],:{}\s]*$/;

    // Walks a value depth first over its own members, replacing each by the reviver's result
    // and deleting it when that is undefined.
    var revive = function (reviver, holder, name) {
      var value = holder[name];
      if (value && typeof value === 'object') {
        for (var key in value) {
          if (hasOwn.call(value, key)) {
            var revived = revive(reviver, value, key);
            if (revived === undefined) {
              delete value[key];
            } else {
              value[key] = revived;
            }
          }
        }
      }
      return reviver.call(holder, name, value);
    };

    JSON.parse = function (text, reviver) {
      text = String(text);
      text = text.replace(hidden, function (c) {
        return hex4(c.charCodeAt(0));
      });
      var probe = text.replace(escapeSequence, '@').replace(token, ']').replace(arrayOpening, '');
      if (!onlyStructure.test(probe)) {
        throw new SyntaxError('JSON.parse');
      }
      // The text is made of JSON tokens only, so reading it as an expression computes nothing.
      var value = eval('(' + text + ')');
      return typeof reviver === 'function' ? revive(reviver, {'': value}, '') : value;
    };
  }

  // Two methods on every object, by plain assignment (so they are enumerable).
  if (!Object.prototype.toJSONString) {
    Object.prototype.toJSONString = function (filter) {
      return JSON.stringify(this, filter);
    };
    Object.prototype.parseJSON = function (filter) {
      return JSON.parse(this, filter);
    };
  }
})();
