tavrin_add_gtest(NAME roomclient_room_test
  SOURCES room_test.cpp
  LIBS tavrin_roomclient tavrin_test_roomserver
  LABELS tsan
  TIMEOUT 300)
tavrin_add_gtest(NAME roomclient_room_reconnect_test
  SOURCES room_reconnect_test.cpp
  LIBS tavrin_roomclient
  LABELS tsan)
