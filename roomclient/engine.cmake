# Sessions: the peer-connection transports, the RTC engine and its reconnection.
target_sources(tavrin_roomclient PRIVATE pctransport.cpp rtcengine.cpp reconnect.cpp)
target_link_libraries(tavrin_roomclient PUBLIC tavrin_rtc_pc tavrin_roomclient_interceptor)
