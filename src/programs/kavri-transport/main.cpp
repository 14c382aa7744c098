// The transport program: the phone's pairing listener and operation link, and the app's
// backend channel.

int main() {
    return 1;
}
