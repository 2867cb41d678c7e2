# The room: lifecycle, participant registry and event handling.
target_sources(tavrin_roomclient PRIVATE room.cpp room_events.cpp room.engine.cpp)
