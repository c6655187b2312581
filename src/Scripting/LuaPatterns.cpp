#include "Scripting/LuaPatterns.h"

#include <lua.hpp>

#include <ctype.h>
#include <cstddef>
#include <cstring>

#include "Scripting/LuaInternal.h"

// Everything here runs inside a Lua call and raises the library's errors
// (luaL_error, luaL_argerror, the bounds' stop), which unwind these frames
// with a longjmp: no object here has a destructor.

namespace Scripting::LuaModded {

namespace {

constexpr char kEscape = '%';
constexpr const char* kSpecials = "^$*+?.([%-";

// Nested match calls allowed, as Lua 5.2 allows (its MAXCCALLS). A pattern
// item recurses once; 5.1 has no bound, and a long pattern of optional items
// ran the program out of stack.
constexpr int kMostNestedMatches = 200;
// Steps of the matcher between two looks at the bounds: a look is a clock
// read, a few thousand steps take microseconds.
constexpr unsigned kStepsPerLook = 4096;

constexpr std::ptrdiff_t kCaptureUnfinished = -1;
constexpr std::ptrdiff_t kCapturePosition = -2;

struct MatchState {
    const char* srcInit;  // the subject
    const char* srcEnd;   // its end
    lua_State* L;
    int level;            // captures open or closed
    int depthLeft;        // nested match calls still allowed
    unsigned steps;       // since the last look at the bounds
    struct {
        const char* init;
        std::ptrdiff_t len;  // or kCaptureUnfinished, kCapturePosition
    } capture[LUA_MAXCAPTURES];
};

void startState(MatchState* ms, lua_State* L, const char* subject, std::size_t length) {
    ms->L = L;
    ms->srcInit = subject;
    ms->srcEnd = subject + length;
    ms->steps = 0;
}

// Before each attempt at a position.
void resetState(MatchState* ms) {
    ms->level = 0;
    ms->depthLeft = kMostNestedMatches;
}

void step(MatchState* ms, unsigned count = 1) {
    ms->steps += count;
    if (ms->steps >= kStepsPerLook) {
        ms->steps = 0;
        internal::boundsCheckpoint(ms->L);
    }
}

unsigned char byteAt(const char* p) { return static_cast<unsigned char>(*p); }

int captureToClose(MatchState* ms) {
    for (int level = ms->level - 1; level >= 0; level--)
        if (ms->capture[level].len == kCaptureUnfinished) return level;
    return luaL_error(ms->L, "invalid pattern capture");
}

int checkCapture(MatchState* ms, int l) {
    l -= '1';
    if (l < 0 || l >= ms->level || ms->capture[l].len == kCaptureUnfinished)
        return luaL_error(ms->L, "invalid capture index");
    return l;
}

// The end of the single-character class at p (p itself for a plain byte).
const char* classEnd(MatchState* ms, const char* p) {
    switch (*p++) {
    case kEscape:
        if (*p == '\0') luaL_error(ms->L, "malformed pattern (ends with " LUA_QL("%%") ")");
        return p + 1;
    case '[':
        if (*p == '^') p++;
        do {  // up to the closing ']'; an escaped one does not close
            if (*p == '\0') luaL_error(ms->L, "malformed pattern (missing " LUA_QL("]") ")");
            if (*(p++) == kEscape && *p != '\0') p++;
        } while (*p != ']');
        return p + 1;
    default:
        return p;
    }
}

// The C library's character classes of the current locale, looked up in its
// tables as glibc's <ctype.h> macros look them up for C (the library is C;
// from C++ each test would be a call).
bool isClass(int c, unsigned short mask) { return ((*__ctype_b_loc())[c] & mask) != 0; }
int lowerOf(int c) { return (*__ctype_tolower_loc())[c]; }
constexpr unsigned short kAlpha = _ISalpha, kCntrl = _IScntrl, kDigit = _ISdigit, kLower = _ISlower,
                         kPunct = _ISpunct, kSpace = _ISspace, kUpper = _ISupper, kAlnum = _ISalnum,
                         kXdigit = _ISxdigit;

// %a, %d, ... with the C library's character classes; an upper-case letter
// is the complement; any other character stands for itself.
bool matchClass(int c, int cl) {
    bool res;
    switch (lowerOf(cl)) {
    case 'a': res = isClass(c, kAlpha); break;
    case 'c': res = isClass(c, kCntrl); break;
    case 'd': res = isClass(c, kDigit); break;
    case 'l': res = isClass(c, kLower); break;
    case 'p': res = isClass(c, kPunct); break;
    case 's': res = isClass(c, kSpace); break;
    case 'u': res = isClass(c, kUpper); break;
    case 'w': res = isClass(c, kAlnum); break;
    case 'x': res = isClass(c, kXdigit); break;
    case 'z': res = (c == 0); break;
    default: return cl == c;
    }
    return isClass(cl, kLower) ? res : !res;
}

// [set] from p (at its '[') to ec (at its ']').
bool matchBracketClass(int c, const char* p, const char* ec) {
    bool inSet = true;
    if (*(p + 1) == '^') {
        inSet = false;
        p++;
    }
    while (++p < ec) {
        if (*p == kEscape) {
            p++;
            if (matchClass(c, byteAt(p))) return inSet;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            p += 2;
            if (byteAt(p - 2) <= c && c <= byteAt(p)) return inSet;
        } else if (byteAt(p) == c) {
            return inSet;
        }
    }
    return !inSet;
}

bool singleMatch(int c, const char* p, const char* ep) {
    switch (*p) {
    case '.': return true;
    case kEscape: return matchClass(c, byteAt(p + 1));
    case '[': return matchBracketClass(c, p, ep - 1);
    default: return byteAt(p) == c;
    }
}

// The byte at s for a class test, or none past the subject's end.
bool itemMatchesAt(MatchState* ms, const char* s, const char* p, const char* ep) {
    return s < ms->srcEnd && singleMatch(byteAt(s), p, ep);
}

const char* match(MatchState* ms, const char* s, const char* p);

// %bxy at s: up to the y that balances the x at s.
const char* matchBalance(MatchState* ms, const char* s, const char* p) {
    if (*p == '\0' || *(p + 1) == '\0') luaL_error(ms->L, "unbalanced pattern");
    if (s >= ms->srcEnd || *s != *p) return nullptr;
    int open = *p, close = *(p + 1);
    int depth = 1;
    while (++s < ms->srcEnd) {
        step(ms);
        if (*s == close) {
            if (--depth == 0) return s + 1;
        } else if (*s == open) {
            depth++;
        }
    }
    return nullptr;
}

const char* maxExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
    std::ptrdiff_t i = 0;
    while (itemMatchesAt(ms, s + i, p, ep)) {
        step(ms);
        i++;
    }
    // The longest run first, one shorter after each failure.
    while (i >= 0) {
        if (const char* res = match(ms, s + i, ep + 1)) return res;
        i--;
    }
    return nullptr;
}

const char* minExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
    for (;;) {
        if (const char* res = match(ms, s, ep + 1)) return res;
        if (!itemMatchesAt(ms, s, p, ep)) return nullptr;
        s++;
    }
}

const char* startCapture(MatchState* ms, const char* s, const char* p, std::ptrdiff_t what) {
    int level = ms->level;
    if (level >= LUA_MAXCAPTURES) luaL_error(ms->L, "too many captures");
    ms->capture[level].init = s;
    ms->capture[level].len = what;
    ms->level = level + 1;
    const char* res = match(ms, s, p);
    if (res == nullptr) ms->level--;
    return res;
}

const char* endCapture(MatchState* ms, const char* s, const char* p) {
    int l = captureToClose(ms);
    ms->capture[l].len = s - ms->capture[l].init;
    const char* res = match(ms, s, p);
    if (res == nullptr) ms->capture[l].len = kCaptureUnfinished;
    return res;
}

const char* matchCapture(MatchState* ms, const char* s, int l) {
    l = checkCapture(ms, l);
    std::size_t len = static_cast<std::size_t>(ms->capture[l].len);
    step(ms, static_cast<unsigned>(len / 64));
    if (static_cast<std::size_t>(ms->srcEnd - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0)
        return s + len;
    return nullptr;
}

// One pattern item at p and what follows it; tail positions loop instead of
// recursing, so only repetitions, optional items and captures nest.
const char* matchHere(MatchState* ms, const char* s, const char* p) {
    for (;;) {
        switch (*p) {
        case '(':
            if (*(p + 1) == ')') return startCapture(ms, s, p + 2, kCapturePosition);
            return startCapture(ms, s, p + 1, kCaptureUnfinished);
        case ')':
            return endCapture(ms, s, p + 1);
        case '\0':  // the pattern's end: a match
            return s;
        case '$':
            if (*(p + 1) == '\0') return s == ms->srcEnd ? s : nullptr;
            break;  // a '$' elsewhere is a plain item
        case kEscape:
            if (*(p + 1) == 'b') {
                s = matchBalance(ms, s, p + 2);
                if (s == nullptr) return nullptr;
                p += 4;
                continue;
            }
            if (*(p + 1) == 'f') {
                p += 2;
                if (*p != '[') luaL_error(ms->L, "missing " LUA_QL("[") " after " LUA_QL("%%f") " in pattern");
                const char* ep = classEnd(ms, p);
                int previous = s == ms->srcInit ? '\0' : byteAt(s - 1);
                int current = s < ms->srcEnd ? byteAt(s) : '\0';
                if (matchBracketClass(previous, p, ep - 1) || !matchBracketClass(current, p, ep - 1)) return nullptr;
                p = ep;
                continue;
            }
            if (isClass(byteAt(p + 1), kDigit)) {
                s = matchCapture(ms, s, byteAt(p + 1));
                if (s == nullptr) return nullptr;
                p += 2;
                continue;
            }
            break;  // %a, %%, ...: a plain item
        default:
            break;
        }
        // A single-character item, perhaps repeated or optional.
        const char* ep = classEnd(ms, p);
        bool m = itemMatchesAt(ms, s, p, ep);
        switch (*ep) {
        case '?':
            if (m) {
                if (const char* res = match(ms, s + 1, ep + 1)) return res;
            }
            p = ep + 1;
            continue;
        case '*':
            return maxExpand(ms, s, p, ep);
        case '+':
            return m ? maxExpand(ms, s + 1, p, ep) : nullptr;
        case '-':
            return minExpand(ms, s, p, ep);
        default:
            if (!m) return nullptr;
            s++;
            p = ep;
            continue;
        }
    }
}

const char* match(MatchState* ms, const char* s, const char* p) {
    if (ms->depthLeft-- == 0) luaL_error(ms->L, "pattern too complex");
    step(ms);
    const char* res = matchHere(ms, s, p);
    ms->depthLeft++;
    return res;
}

// ---------------------------------------------------------------------------
// Results

void pushOneCapture(MatchState* ms, int i, const char* s, const char* e) {
    if (i >= ms->level) {
        if (i == 0)  // no captures: the whole match
            lua_pushlstring(ms->L, s, static_cast<std::size_t>(e - s));
        else
            luaL_error(ms->L, "invalid capture index");
        return;
    }
    std::ptrdiff_t l = ms->capture[i].len;
    if (l == kCaptureUnfinished) luaL_error(ms->L, "unfinished capture");
    if (l == kCapturePosition)
        lua_pushinteger(ms->L, ms->capture[i].init - ms->srcInit + 1);
    else
        lua_pushlstring(ms->L, ms->capture[i].init, static_cast<std::size_t>(l));
}

// The captures, or the whole match when there are none and s is given.
int pushCaptures(MatchState* ms, const char* s, const char* e) {
    int levels = (ms->level == 0 && s != nullptr) ? 1 : ms->level;
    luaL_checkstack(ms->L, levels, "too many captures");
    for (int i = 0; i < levels; i++) pushOneCapture(ms, i, s, e);
    return levels;
}

// A position argument counted from the end when negative.
std::ptrdiff_t relativePosition(std::ptrdiff_t pos, std::size_t length) {
    if (pos < 0) pos += static_cast<std::ptrdiff_t>(length) + 1;
    return pos >= 0 ? pos : 0;
}

// The first place of needle in the subject, looking at the bounds as it goes
// (a long needle that almost matches everywhere costs its length each time).
const char* plainFind(lua_State* L, const char* s1, std::size_t l1, const char* s2, std::size_t l2) {
    if (l2 == 0) return s1;
    if (l2 > l1) return nullptr;
    MatchState looks;
    startState(&looks, L, s1, l1);
    l2--;  // the first byte is found by memchr
    l1 -= l2;
    const char* init;
    while (l1 > 0 && (init = static_cast<const char*>(std::memchr(s1, *s2, l1))) != nullptr) {
        step(&looks, static_cast<unsigned>(1 + l2 / 16));
        init++;
        if (std::memcmp(init, s2 + 1, l2) == 0) return init - 1;
        l1 -= static_cast<std::size_t>(init - s1);
        s1 = init;
    }
    return nullptr;
}

int findOrMatch(lua_State* L, bool find) {
    std::size_t l1, l2;
    const char* s = luaL_checklstring(L, 1, &l1);
    const char* p = luaL_checklstring(L, 2, &l2);
    std::ptrdiff_t init = relativePosition(luaL_optinteger(L, 3, 1), l1) - 1;
    if (init < 0)
        init = 0;
    else if (static_cast<std::size_t>(init) > l1)
        init = static_cast<std::ptrdiff_t>(l1);
    // The pattern is read up to its first NUL, as the library reads it;
    // a plain search takes all of it.
    if (find && (lua_toboolean(L, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
        if (const char* found = plainFind(L, s + init, l1 - static_cast<std::size_t>(init), p, l2)) {
            lua_pushinteger(L, found - s + 1);
            lua_pushinteger(L, static_cast<lua_Integer>(found - s + static_cast<std::ptrdiff_t>(l2)));
            return 2;
        }
    } else {
        MatchState ms;
        bool anchor = *p == '^';
        if (anchor) p++;
        const char* s1 = s + init;
        startState(&ms, L, s, l1);
        do {
            resetState(&ms);
            if (const char* res = match(&ms, s1, p)) {
                if (find) {
                    lua_pushinteger(L, s1 - s + 1);
                    lua_pushinteger(L, res - s);
                    return pushCaptures(&ms, nullptr, nullptr) + 2;
                }
                return pushCaptures(&ms, s1, res);
            }
        } while (s1++ < ms.srcEnd && !anchor);
    }
    lua_pushnil(L);
    return 1;
}

int gmatchStep(lua_State* L) {
    std::size_t ls;
    const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char* p = lua_tostring(L, lua_upvalueindex(2));
    MatchState ms;
    startState(&ms, L, s, ls);
    for (const char* src = s + static_cast<std::size_t>(lua_tointeger(L, lua_upvalueindex(3))); src <= ms.srcEnd;
         src++) {
        resetState(&ms);
        if (const char* e = match(&ms, src, p)) {
            lua_Integer next = e - s;
            if (e == src) next++;  // an empty match moves on by one
            lua_pushinteger(L, next);
            lua_replace(L, lua_upvalueindex(3));
            return pushCaptures(&ms, src, e);
        }
    }
    return 0;
}

// gsub's replacement text: %0 to %9 are the match and its captures, % and
// any other character is that character.
void addReplacementText(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
    std::size_t l;
    const char* news = lua_tolstring(ms->L, 3, &l);
    for (std::size_t i = 0; i < l; i++) {
        if (news[i] != kEscape) {
            luaL_addchar(b, news[i]);
            continue;
        }
        i++;  // a final % takes the string's terminating NUL, as the library does
        if (!isClass(byteAt(news + i), kDigit)) {
            luaL_addchar(b, news[i]);
        } else if (news[i] == '0') {
            luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
        } else {
            pushOneCapture(ms, news[i] - '1', s, e);
            luaL_addvalue(b);
        }
    }
}

void addReplacement(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
    lua_State* L = ms->L;
    switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
        addReplacementText(ms, b, s, e);
        return;
    case LUA_TFUNCTION: {
        lua_pushvalue(L, 3);
        int n = pushCaptures(ms, s, e);
        lua_call(L, n, 1);
        break;
    }
    case LUA_TTABLE:
        pushOneCapture(ms, 0, s, e);
        lua_gettable(L, 3);
        break;
    }
    if (!lua_toboolean(L, -1)) {  // nil or false keeps the match
        lua_pop(L, 1);
        lua_pushlstring(L, s, static_cast<std::size_t>(e - s));
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(b);
}

}  // namespace

int patternFind(lua_State* L) { return findOrMatch(L, true); }

int patternMatch(lua_State* L) { return findOrMatch(L, false); }

int patternGmatch(lua_State* L) {
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, gmatchStep, 3);
    return 1;
}

int patternGsub(lua_State* L) {
    std::size_t srcl;
    const char* src = luaL_checklstring(L, 1, &srcl);
    const char* p = luaL_checkstring(L, 2);
    int tr = lua_type(L, 3);
    int maxN = luaL_optint(L, 4, static_cast<int>(srcl + 1));
    bool anchor = *p == '^';
    if (anchor) p++;
    luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                  "string/function/table expected");
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    MatchState ms;
    startState(&ms, L, src, srcl);
    int n = 0;
    while (n < maxN) {
        resetState(&ms);
        const char* e = match(&ms, src, p);
        if (e != nullptr) {
            n++;
            addReplacement(&ms, &b, src, e);
        }
        if (e != nullptr && e > src)
            src = e;
        else if (src < ms.srcEnd)
            luaL_addchar(&b, *src++);
        else
            break;
        if (anchor) break;
    }
    luaL_addlstring(&b, src, static_cast<std::size_t>(ms.srcEnd - src));
    luaL_pushresult(&b);
    lua_pushinteger(L, n);
    return 2;
}

}  // namespace Scripting::LuaModded
