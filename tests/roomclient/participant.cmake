tavrin_add_gtest(NAME roomclient_participant_test
  SOURCES participant_test.cpp
  LIBS tavrin_roomclient
  LABELS tsan)

tavrin_add_gtest(NAME roomclient_publication_test
  SOURCES publication_test.cpp
  LIBS tavrin_roomclient
  LABELS tsan)

tavrin_add_gtest(NAME roomclient_localparticipant_test
  SOURCES localparticipant_test.cpp
  LIBS tavrin_roomclient
  LABELS tsan)

tavrin_add_gtest(NAME roomclient_localparticipant_e2e_test
  SOURCES localparticipant_e2e_test.cpp
  LIBS tavrin_roomclient tavrin_test_roomserver
  LABELS tsan
  TIMEOUT 300)

tavrin_add_gtest(NAME roomclient_background_test
  SOURCES background_test.cpp
  LIBS tavrin_roomclient tavrin_test_roomserver
  LABELS tsan)
