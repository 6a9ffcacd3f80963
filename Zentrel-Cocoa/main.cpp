int main(int argc, char**)
{
    return argc < 2 ? 255 : 18;
}
