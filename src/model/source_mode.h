#pragma once
// Which source feeds the plant screens. Derived anew by the page host at every
// use; the trend buffer keeps the mode its samples were taken in.

namespace talvero {

enum class SourceMode {
    LocalPreview, // the local simulation, nothing else
    NetworkDemo,  // the station's demo stream (a demo topic is configured)
    PlainMqtt,    // explicitly bound MQTT tags
};

} // namespace talvero
