/*
 * Looks up members of a JSON document that may be absent or oddly shaped. The other readers go
 * through memberOf(), which answers such cases with a null pointer, and the boolean ones test the
 * type before get() could throw.
 */
#include "ui/admin/state_view.h"

namespace talvero {

const Json* memberOf(const Json* object, const char* key) {
    if (!object || !object->is_object())
        return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

bool isTrue(const Json* object, const char* key) {
    const Json* value = memberOf(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

bool isExactlyFalse(const Json* object, const char* key) {
    const Json* value = memberOf(object, key);
    return value && value->is_boolean() && !value->get<bool>();
}

QString textOf(const Json* object, const char* key, const QString& absent) {
    const Json* value = memberOf(object, key);
    return value && !value->is_null() ? jsonText(*value) : absent;
}

} // namespace talvero
